// The overlay's user interface on the embedded document: it loads cleanly, its
// bindings and transform work, clicks become actions, and the keyboard moves
// the focus through the panels.
#include "overlay/overlay_ui.h"

#include <gtest/gtest.h>

#include "overlay/embedded.h"
#include "overlay/overlay_texts.h"

namespace tw::overlay {
namespace {

// Stands in for the real renderer: it draws nothing and counts the frames, so tests need no
// graphics device.
struct Recorder : ui::RenderInterface {
    int frames = 0;
    std::size_t vertices = 0;
    void render(const ui::DrawList& list, const ui::FontEngine&) override {
        ++frames;
        vertices = list.vertex_count();
    }
};

class OverlayUiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ui.init(&recorder, 1280, 720, 1.0f)); }
    ui::Context& ctx() { return *ui.context(); }
    // Centre of an element in target pixels.
    void click_at(const ui::Element* e) {
        ASSERT_NE(e, nullptr);
        const int x = static_cast<int>(e->abs_x + e->w / 2), y = static_cast<int>(e->abs_y + e->h / 2);
        ui.mouse_move(x, y);
        ui.mouse_button(0, true);
        ui.mouse_button(0, false);
    }
    // Builds the four presets in a fixed order that the tests index by: 15000, 25000, 40000, 8000.
    // A current_kbps outside that list, such as 12345, marks none as current.
    std::vector<Item> quality_items(int current_kbps) {
        std::vector<Item> items;
        for (int kbps : {15000, 25000, 40000, 8000})
            items.push_back({"q:" + std::to_string(kbps), "label " + std::to_string(kbps), "", kbps == current_kbps});
        return items;
    }
    // Declared before ui and therefore destroyed after it, because the context holds a pointer to
    // the recorder.
    Recorder recorder;
    OverlayUi ui;
};

TEST_F(OverlayUiTest, EmbeddedDocumentLoadsWithoutUnknownNamesAndEveryBindingResolves) {
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(ctx().problems().empty()) << ctx().problems().front();
    EXPECT_EQ(ui.context_name().rfind("tw-overlay-", 0), 0u);
    ui.update();
    EXPECT_EQ(recorder.frames, 1);
}

// Covers the life cycle: a refused init leaves no context, a second init on a loaded interface
// fails and keeps the first, and shutdown empties the action queue.
TEST(OverlayUiInit, RefusesWithoutARenderInterfaceOrWhenAlreadyLoaded) {
    Recorder recorder;
    OverlayUi ui;
    EXPECT_FALSE(ui.init(nullptr, 640, 360, 1.0f));
    EXPECT_EQ(ui.context(), nullptr);
    ASSERT_TRUE(ui.init(&recorder, 640, 360, 0.8f));
    EXPECT_FALSE(ui.init(&recorder, 640, 360, 0.8f));
    EXPECT_FLOAT_EQ(ui.context()->dp_ratio(), 0.8f);
    ui.shutdown();
    EXPECT_EQ(ui.context(), nullptr);
    std::string a;
    EXPECT_FALSE(ui.pop_action(a));
    // A second user interface after the first gets a new context name.
    OverlayUi again;
    ASSERT_TRUE(again.init(&recorder, 640, 360, 1.0f));
    // The shutdown above released the last holder, yet the name counter goes on. The first
    // interface used at least number 1, so this one gets at least 2.
    EXPECT_NE(again.context_name(), "tw-overlay-1");
}

// The two long rows run through both byte ranges, а..п and р..я, including their ends. The rest
// cover ё, text that is already upper case, empty input, and letters such as ï that must stay as
// they are.
TEST(OverlayCaps, UpperCasesLatinAndRussianOnly) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Статистика", "СТАТИСТИКА"}, {"ёж", "ЁЖ"}, {"fps 60", "FPS 60"}, {"абвгдежзийклмноп", "АБВГДЕЖЗИЙКЛМНОП"},
        {"рстуфхцчшщъыьэюя", "РСТУФХЦЧШЩЪЫЬЭЮЯ"}, {"Ünïcode ½ €", "ÜNïCODE ½ €"}, {"", ""}, {"УЖЕ", "УЖЕ"},
    };
    for (const auto& c : cases) EXPECT_EQ(caps(c.in), c.out) << c.in;
}

TEST_F(OverlayUiTest, UnknownSetterNamesAreReportedOncePerName) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        ui.set_text("no_such_text", "x");
        ui.set_flag("no_such_flag", true);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Six calls give two lines, in the order of the first round.
    EXPECT_EQ(err, "[overlay] unknown text 'no_such_text'\n[overlay] unknown flag 'no_such_flag'\n");
}

TEST_F(OverlayUiTest, UnchangedValuesMarkNothingDirty) {
    ui.set_text("stats_title", "Statistics");
    ui.set_flag("stats", true);
    ui.set_rows({{"a", "1", false}});
    ui.update();
    // Read after the first update() has consumed the initial changes, so what follows is counted
    // from a settled state.
    const auto passes = ctx().binding_passes();
    ui.set_text("stats_title", "Statistics");
    ui.set_flag("stats", true);
    ui.set_rows({{"a", "1", false}});
    // The menu list starts out empty, so setting an empty list is also no change.
    ui.set_items("menu_items", {});
    ui.update();
    EXPECT_EQ(ctx().binding_passes(), passes);
    ui.set_rows({{"a", "2", false}});
    ui.update();
    // One changed value in one row costs exactly one more pass, which shows that the counter does
    // react.
    EXPECT_EQ(ctx().binding_passes(), passes + 1);
}

// Nothing is popped between the three clicks, so the queue has to hold them all and keep their
// order.
TEST_F(OverlayUiTest, QualityClicksAreQueuedInClickOrder) {
    ui.set_flag("quality", true);
    ui.set_items("quality_items", quality_items(15000));
    ui.update();
    const auto items = ctx().with_class("item");
    ASSERT_EQ(items.size(), 4u);
    // Index 2 is the 40000 preset and index 0 the 15000 one, which gives "q:40000" before
    // "q:15000" below.
    click_at(items[2]);
    click_at(items[0]);
    click_at(ctx().find("quality-close"));
    std::string a;
    std::vector<std::string> got;
    while (ui.pop_action(a)) got.push_back(a);
    EXPECT_EQ(got, (std::vector<std::string>{"q:40000", "q:15000", "quality-close"}));
}

TEST_F(OverlayUiTest, QualityCurrentIdFollowsTheCurrentPreset) {
    ui.set_flag("quality", true);
    ui.set_items("quality_items", quality_items(25000));
    ui.update();
    const ui::Element* cur = ctx().find("quality-current");
    ASSERT_NE(cur, nullptr);
    EXPECT_TRUE(cur->has_class("current"));
    // 25000 is the second preset, so the element carrying the id must be the item at index 1.
    EXPECT_EQ(cur, ctx().with_class("item")[1]);
    // No preset matches 12345, so the id must vanish from the document. cur may no longer be valid
    // after the next update() and is not used again.
    ui.set_items("quality_items", quality_items(12345));
    ui.update();
    EXPECT_EQ(ctx().find("quality-current"), nullptr);
    // Focusing it when no preset is current does nothing.
    ui.focus("quality-current");
    ui.update();
    EXPECT_EQ(ctx().focused(), nullptr);
}

// The key element is present for both items; an empty hint only hides it. That is why the test
// asks for displayed() and not for a missing element.
TEST_F(OverlayUiTest, HintKeysShowOnlyWhenNotEmpty) {
    ui.set_flag("menu", true);
    ui.set_items("menu_items", {{"stats", "Statistics", "F1", false}, {"scale", "Picture: fit", "", false}});
    ui.update();
    const auto items = ctx().with_class("item");
    ASSERT_EQ(items.size(), 2u);
    // Searches direct children only and returns null if there is no key, which the assertions
    // check before using the result.
    auto key_of = [](const ui::Element* item) -> const ui::Element* {
        for (const auto& c : item->children)
            if (c->has_class("key")) return c.get();
        return nullptr;
    };
    ASSERT_NE(key_of(items[0]), nullptr);
    EXPECT_TRUE(key_of(items[0])->displayed());
    ASSERT_NE(key_of(items[1]), nullptr);
    EXPECT_FALSE(key_of(items[1])->displayed());
}

TEST_F(OverlayUiTest, TransparencyClassesFollowHudSee) {
    ui.set_flag("stats", true);
    const struct {
        const char* see;
        const char* cls;
    } cases[] = {{"25", "see25"}, {"50", "see50"}, {"75", "see75"}, {"0", nullptr}};
    // The cases share one interface, so each also proves that the previous class was removed:
    // after "50", see50 must be set and see25 and see75 must not. "0" must leave none of the
    // three.
    for (const auto& c : cases) {
        ui.set_text("hud_see", c.see);
        ui.update();
        const ui::Element* stats = ctx().find("stats");
        ASSERT_NE(stats, nullptr);
        for (const char* k : {"see25", "see50", "see75"})
            EXPECT_EQ(stats->has_class(k), c.cls != nullptr && std::string(k) == c.cls) << c.see << " " << k;
    }
}

// The focus order under test is continue, stats, quality, end. Focus carries over from step to
// step, so the steps depend on their order and one wrong move can make later ones fail too.
TEST_F(OverlayUiTest, KeyboardNavigatesAndActivatesTheMenu) {
    ui.set_flag("menu", true);
    ui.set_items("menu_items", {{"stats", "Statistics", "F1", false}, {"quality", "Quality", "", false}});
    ui.update();
    // Activate with nothing focused does nothing.
    ui.navigate(4);
    std::string a;
    EXPECT_FALSE(ui.pop_action(a));
    ui.focus("menu-continue");
    // focus() only stores the request, so the focused element can be checked only after this
    // update().
    ui.update();
    ASSERT_NE(ctx().focused(), nullptr);
    EXPECT_EQ(ctx().focused()->id, "menu-continue");
    EXPECT_TRUE(ctx().focused()->focus_visible);
    const auto items = ctx().with_class("item");
    const auto end = ctx().with_class("danger");
    ASSERT_EQ(end.size(), 1u);
    const struct {
        int direction;
        const ui::Element* expect;
    } steps[] = {
        {0, items[0]}, {0, items[1]}, {0, end[0]}, {0, ctx().find("menu-continue")},  // Tab wraps around
        {1, end[0]},                                                                   // Shift+Tab back
        {2, items[1]}, {2, items[0]}, {2, ctx().find("menu-continue")},
        {2, ctx().find("menu-continue")},  // Up stops at the top
        {3, items[0]},
    };
    // The expected pointers were taken before the loop. They stay comparable because the loop
    // calls no update() that could rebuild the list.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        ui.navigate(steps[i].direction);
        EXPECT_EQ(ctx().focused(), steps[i].expect) << "step " << i;
    }
    // The last step went down from continue to the first item, so activating it must queue that
    // item's id.
    ui.navigate(4);
    ASSERT_TRUE(ui.pop_action(a));
    EXPECT_EQ(a, "stats");
}

// Guards against a new text using a character the embedded fonts lack. It registers the faces in
// the same order as the runtime, and that order gives the face numbers 0, 1 and 2 used below.
TEST(OverlayFonts, EveryTextDigitAndSpecialCharacterHasAGlyphInTheFacesThatDrawIt) {
    ui::FontEngine fonts;
    ASSERT_TRUE(fonts.add_face(embedded::kGolos500, embedded::kGolos500_size, "Golos", 500));
    ASSERT_TRUE(fonts.add_face(embedded::kGolos800, embedded::kGolos800_size, "Golos", 800));
    ASSERT_TRUE(fonts.add_face(embedded::kDela400, embedded::kDela400_size, "Dela", 400));
    // Golos draws every text, as written and through caps.
    std::u32string golos = U"0123456789 .,:;%$+()×·—–‘’“”«»•…№↑↓−₽\u00a0";
    for (bool ru : {true, false}) {
        // Both forms are added because caps() can produce letters that do not occur in the text as
        // written.
        for (int n : used_texts()) golos += ui::utf8_decode(caps(text(n, ru))) + ui::utf8_decode(text(n, ru));
        for (int n = 0; n < kHudTextCount; ++n)
            golos += ui::utf8_decode(caps(hud_text(n, ru))) + ui::utf8_decode(hud_text(n, ru));
    }
    // Dela draws the header figures and the panel titles.
    std::u32string dela = U"0123456789.—";
    // Only the upper-case form of the titles is checked for this face, along with the digits and
    // marks listed above.
    for (bool ru : {true, false})
        for (int n : {184, 207}) dela += ui::utf8_decode(caps(text(n, ru)));
    for (int face : {0, 1})
        for (char32_t c : golos) EXPECT_TRUE(fonts.has_glyph(face, c)) << "face " << face << " U+" << std::hex << static_cast<unsigned>(c);
    for (char32_t c : dela) EXPECT_TRUE(fonts.has_glyph(2, c)) << "Dela U+" << std::hex << static_cast<unsigned>(c);
    EXPECT_FALSE(fonts.has_glyph(0, U'\u4e00'));  // the check can fail: a CJK glyph is not in the subset
}

}  // namespace
}  // namespace tw::overlay
