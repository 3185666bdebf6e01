// The UI engine on small documents of its own: stylesheet reading, selector
// matching and the cascade, layout checked on computed boxes, data binding,
// focus navigation, clipping, animation and bad input.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ui/context.h"
#include "ui/log.h"

namespace tw::ui {
namespace {

// Slurps the font file byte for byte. A file that cannot be opened gives an empty vector rather
// than an error, and SetUp turns that into a test failure.
std::vector<std::uint8_t> read_font() {
    std::ifstream f(TW_UI_TEST_FONT, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Gives each test its own font engine, context and model "m". The model reads the fixture's
// members through pointers and lambdas that capture `this`, so a test changes the members
// directly, marks their names dirty and then calls update().
class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        font_ = read_font();
        // A fatal assertion in SetUp makes the test framework skip the test body, so no test runs
        // without a usable font or with a null ctx_.
        ASSERT_FALSE(font_.empty());
        ASSERT_TRUE(fonts_.add_face(font_.data(), font_.size(), "Sans", 500));
        ctx_ = std::make_unique<Context>("test", 800, 600, nullptr, &fonts_);
        model_ = ctx_->create_data_model("m");
        model_->bind_string("s", &s_);
        model_->bind_bool("b", &b_);
        // The array is described by a size callback and a member callback. "on" yields the row's
        // flag as a boolean; any other member name falls through to the row's text.
        model_->bind_array("rows", {"name", "on"}, [this] { return rows_.size(); },
                           [this](std::size_t i, const std::string& m) {
                               return m == "on" ? DataValue::boolean(rows_[i].second) : DataValue::str(rows_[i].first);
                           });
        // With no argument the result is an empty string. The cast to unsigned char is needed
        // because std::toupper is undefined for negative char values, which non-ASCII bytes can
        // produce.
        model_->register_transform("upper", [](const DataArgs& a) {
            std::string v = a.empty() ? "" : a[0].to_string();
            for (auto& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return DataValue::str(v);
        });
        // Records the first argument of each call as text, or an empty string when there is none,
        // so tests can compare acts_ with the exact sequence of clicks.
        model_->bind_event("act", [this](const DataArgs& a) { acts_.push_back(a.empty() ? "" : a[0].to_string()); });
    }
    // Loads body markup with a stylesheet; every div is a block as in the overlay.
    bool load(const std::string& css, const std::string& body) {
        // The test's rules follow the two base rules, so on equal specificity they win, and class
        // rules such as `.row { display: flex; }` beat the type rule for div anyway. The
        // data-model name has to match the model created in SetUp.
        const std::string doc = "<rml><head><style>div { display: block; } body { font-family: Sans; font-size: 20px; } " +
                                css + "</style></head><body data-model=\"m\">" + body + "</body></rml>";
        const bool ok = ctx_->load_document(doc, "test.rml");
        // Runs one update after a successful load, so that callers can read styles, boxes and
        // bound text at once. After a failed load it is skipped and false is returned.
        if (ok) ctx_->update();
        return ok;
    }
    // A missing id is recorded as a non-fatal failure, and a shared static element is returned so
    // that the caller's remaining checks run without dereferencing null.
    Element& el(const std::string& id) {
        Element* e = ctx_->find(id);
        EXPECT_NE(e, nullptr) << id;
        static Element none;
        return e ? *e : none;
    }

    // Members are destroyed in reverse order: ctx_ goes before fonts_, which it was given by
    // pointer, and fonts_ goes before font_, whose bytes it was given. Keep this declaration
    // order.
    std::vector<std::uint8_t> font_;
    FontEngine fonts_;
    std::unique_ptr<Context> ctx_;
    DataModel* model_ = nullptr;
    std::string s_ = "hello";
    bool b_ = true;
    std::vector<std::pair<std::string, bool>> rows_{{"a", false}, {"b", true}, {"c", false}};
    std::vector<std::string> acts_;
};

TEST(UiStyleSheet, ReadsValuesUnitsAndColours) {
    const auto sheet = parse_stylesheet(
        "#a.b c:hover { width: 12dp; margin: 1px 2px; color: #ff6b3d80; border-top: 3dp #ffffff; flex: 1 1 0dp; }",
        "t");
    ASSERT_TRUE(sheet.problems.empty());
    ASSERT_EQ(sheet.rules.size(), 1u);
    // The id counts 10000, the class and the :hover state 100 each, and the type 1, giving 10201.
    EXPECT_EQ(sheet.rules[0].selector.specificity, 10000 + 2 * 100 + 1);
    const auto& d = sheet.rules[0].declarations;
    // Shorthands are expanded in source order: width is d[0], the four margins d[1] to d[4] (top,
    // right, bottom, left), color d[5], border-top width and colour d[6] and d[7], and flex grow,
    // shrink and basis d[8] to d[10].
    ASSERT_EQ(d.size(), 1u + 4 + 1 + 2 + 3);
    EXPECT_EQ(d[0].value.length, (Length{12, Unit::dp}));
    EXPECT_EQ(d[2].value.length, (Length{2, Unit::px}));  // margin-right
    // In an eight-digit colour the last pair is alpha, here 0x80. The six-digit border colour two
    // lines down gets full alpha.
    EXPECT_EQ(d[5].value.color, (Color{0xff, 0x6b, 0x3d, 0x80}));
    EXPECT_EQ(d[7].value.color, (Color{0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(d[10].value.length, (Length{0, Unit::dp}));
}

TEST(UiStyleSheet, ProblemsAreReportedAndReadingGoesOn) {
    ui::set_log_sink([](LogLevel, const std::string&) {});
    // `rules` shows how much survives an error. A bad declaration is dropped alone and its rule
    // still counts, so the first case keeps 2. An unsupported selector drops its whole rule,
    // leaving only `c`, and an unclosed block yields no rule.
    const struct {
        const char* css;
        const char* problem;
        std::size_t rules;
    } cases[] = {
        {"a { colour: #fff; } b { color: #ffffff; }", "unknown property 'colour'", 2},
        {"a { color: red; }", "bad value 'red' for 'color'", 1},
        {"a { width: 10em; }", "bad value '10em' for 'width'", 1},
        {"a > b { color: #ffffff; } c { color: #000000; }", "selector 'a > b' is not supported", 1},
        {"a { color: #ffffff; ", "is not closed", 0},
        {"a { color #ffffff; }", "declaration without a colon", 1},
        {"@keyframes k { from { left: 0%; } ", "unterminated @keyframes", 0},
        {"stray", "text after the last rule", 0},
    };
    for (const auto& c : cases) {
        const auto sheet = parse_stylesheet(c.css, "t");
        ASSERT_FALSE(sheet.problems.empty()) << c.css;
        // Compares only the first problem, and as a substring, so the message may carry other text
        // around the expected words.
        EXPECT_NE(sheet.problems[0].find(c.problem), std::string::npos) << c.css << " -> " << sheet.problems[0];
        EXPECT_EQ(sheet.rules.size(), c.rules) << c.css;
    }
    ui::set_log_sink(nullptr);
}

TEST_F(UiTest, SelectorsAndSpecificityDecideTheCascade) {
    ASSERT_TRUE(load(R"M(
        div { color: #000001; }
        .x { color: #000002; }
        div.x { color: #000003; }
        #i { color: #000004; }
        .outer .x { color: #000005; }
        .y { color: #000006; }
        .y { color: #000007; }
        .outer { color: #000008; }
        .z:hover { color: #000009; }
        .f:focus-visible { color: #00000a; }
        )M",
                     R"M(<div class="outer"><div id="a"/><div id="b" class="x"/><div id="c" class="x" /><div id="i" class="x"/>
                        <span id="e" class="x"/><div id="g" class="y"/><span id="h"/></div>
                        <div id="n" class="x"/><div id="z" class="z" style=""/>)M"));
    // Each rule sets a different blue value, so the blue channel names the winning rule. For "b"
    // the matches score 1 (div), 100 (.x), 101 (div.x) and 200 (.outer .x), so 5 wins. "h" is a
    // span that no rule matches, so it takes its parent's colour.
    const struct {
        const char* id;
        int blue;
    } cases[] = {
        {"a", 1},  // type
        {"b", 5},  // .outer .x (0,2,0) beats div.x (0,1,1)
        {"i", 4},  // id wins
        {"e", 5},  // span.x inside .outer
        {"g", 7},  // same specificity: the later rule
        {"h", 8},  // inherited from .outer
        {"n", 3},  // div.x outside .outer
        {"z", 1},  // not hovered
    };
    for (const auto& c : cases) EXPECT_EQ(el(c.id).style.color.b, c.blue) << c.id;
}

TEST_F(UiTest, FlexDistributesGrowShrinkAndBasis) {
    // The row is 300px wide. In the shrink case the bases add up to 500, so 200 must go; a and b
    // have equal weights (200 times 1) and lose 100 each, while c has shrink 0 and keeps 100. In
    // the last case a is 50 + 2 * 10 = 70 and c is 30, so b's box takes the remaining 200, its 5px
    // border included.
    const struct {
        const char* css;
        float a, b, c;
    } cases[] = {
        // grow shares the free space by weight
        {".a { flex: 1 1 0px; } .b { flex: 2 1 0px; } .c { flex: 1 1 0px; }", 75, 150, 75},
        // basis then grow
        {".a { flex: 0 0 100px; } .b { flex: 1 1 0px; } .c { flex: 0 0 50px; }", 100, 150, 50},
        // shrink in proportion to basis times shrink
        {".a { flex: 0 1 200px; } .b { flex: 0 1 200px; } .c { flex: 0 0 100px; }", 100, 100, 100},
        // padding and border count in the box; content width from the basis
        {".a { flex: 0 0 50px; padding: 0px 10px; } .b { flex: 1 1 0px; border-left: 5px #ffffff; } .c { width: 30px; }",
         70, 200, 30},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(load(std::string(".row { display: flex; width: 300px; } ") + c.css,
                         R"M(<div class="row"><div id="a" class="a"/><div id="b" class="b"/><div id="c" class="c"/></div>)M"));
        EXPECT_FLOAT_EQ(el("a").w, c.a) << c.css;
        EXPECT_FLOAT_EQ(el("b").w, c.b) << c.css;
        EXPECT_FLOAT_EQ(el("c").w, c.c) << c.css;
        // Items follow each other without a gap: b starts exactly where a ends.
        EXPECT_FLOAT_EQ(el("b").abs_x, el("a").abs_x + el("a").w) << c.css;
    }
}

TEST_F(UiTest, JustifyAndAlign) {
    ASSERT_TRUE(load(R"M(
        .row { display: flex; width: 300px; height: 100px; }
        .sb { justify-content: space-between; } .c { justify-content: center; align-items: center; }
        .box { width: 50px; height: 20px; }
        .st { width: 50px; }
        )M",
                     R"M(<div class="row sb"><div id="s1" class="box"/><div id="s2" class="box"/><div id="s3" class="box"/></div>
                        <div id="r2" class="row c"><div id="c1" class="box"/></div>
                        <div id="r3" class="row"><div id="t1" class="st"/></div>)M"));
    EXPECT_FLOAT_EQ(el("s1").x, 0);
    // Three 50px boxes leave 150px, split into two gaps of 75, so the second box starts at 50 + 75
    // = 125.
    EXPECT_FLOAT_EQ(el("s2").x, 125);
    EXPECT_FLOAT_EQ(el("s3").x, 250);
    EXPECT_FLOAT_EQ(el("c1").x, 125);
    // (100 - 20) / 2 = 40, although this row lies below another one: x and y are relative to the
    // parent, while abs_x and abs_y are not.
    EXPECT_FLOAT_EQ(el("c1").y, 40);
    EXPECT_FLOAT_EQ(el("t1").h, 100);  // stretched
}

TEST_F(UiTest, BaselineAlignmentLinesUpTextOfDifferentSizes) {
    ASSERT_TRUE(load(R"M(
        .line { display: flex; align-items: baseline; width: 400px; }
        .big { font-size: 40px; } .small { font-size: 12px; } .pad { padding-top: 7px; font-size: 20px; }
        )M",
                     R"M(<div class="line"><span id="big" class="big">Big</span><span id="small" class="small">small</span>
                        <span id="pad" class="pad">pad</span></div>)M"));
    // `baseline` is measured from the top of the element's own box, so abs_y + baseline is the
    // shared line. The padded item shows that its 7px of top padding is included in that distance.
    const float base = el("big").abs_y + el("big").baseline;
    EXPECT_GT(el("big").baseline, el("small").baseline);
    EXPECT_NEAR(el("small").abs_y + el("small").baseline, base, 0.01);
    EXPECT_NEAR(el("pad").abs_y + el("pad").baseline, base, 0.01);
    // The smaller text has the shorter baseline distance, so its box has to start lower to meet
    // the same line.
    EXPECT_GT(el("small").abs_y, el("big").abs_y);
}

TEST_F(UiTest, FlexWrapAndTextWrap) {
    ASSERT_TRUE(load(R"M(
        .wrap { display: flex; flex-wrap: wrap; width: 250px; } .i { width: 100px; height: 10px; }
        .para { width: 120px; } .nw { width: 120px; white-space: nowrap; }
        )M",
                     R"M(<div class="wrap"><div id="w1" class="i"/><div id="w2" class="i"/><div id="w3" class="i"/></div>
                        <div id="p" class="para">one two three four five six</div>
                        <div id="q" class="nw">one two three four five six</div>)M"));
    EXPECT_FLOAT_EQ(el("w2").y, el("w1").y);
    // Two 100px items fit into 250px, but a third would need 300. It moves to a new line, which
    // starts below the 10px height of the first.
    EXPECT_FLOAT_EQ(el("w3").y, el("w1").y + 10);
    EXPECT_FLOAT_EQ(el("w3").x, 0);
    const Element& p = el("p");
    ASSERT_FALSE(p.children.empty());
    // The text sits in a child node of the div, and that node holds the broken lines. Each must
    // fit the 120px width, with a small allowance for float rounding; with nowrap the same text
    // stays on one line.
    EXPECT_GT(p.children[0]->lines.size(), 1u);
    for (const auto& l : p.children[0]->lines) EXPECT_LE(l.width, 120.01f);
    EXPECT_EQ(el("q").children[0]->lines.size(), 1u);
}

TEST_F(UiTest, AbsoluteInsetsRelativeOffsetsAndPercentages) {
    ASSERT_TRUE(load(R"M(
        .frame { position: relative; width: 400px; height: 200px; padding: 10px; border: 2px #ffffff; }
        .fill { position: absolute; top: 0px; right: 0px; bottom: 0px; left: 0px; }
        .neg { position: absolute; left: 10px; top: 10px; right: -10px; bottom: -10px; }
        .br { position: absolute; right: 5px; bottom: 14%; width: 50px; height: 20px; }
        .pct { position: absolute; left: 25%; width: 35%; top: 0px; bottom: 0px; }
        .rel { position: relative; left: -2px; top: 3px; height: 5px; }
        )M",
                     R"M(<div id="f" class="frame"><div id="fill" class="fill"/><div id="neg" class="neg"/>
                        <div id="br" class="br"/><div id="pct" class="pct"/><div id="rel" class="rel"/></div>)M"));
    // The padding box of the frame is 420 x 220 at (2, 2).
    const struct {
        const char* id;
        float x, y, w, h;
    } cases[] = {
        {"fill", 2, 2, 420, 220},
        {"neg", 12, 12, 420, 220},
        {"br", 2 + 420 - 5 - 50, 2 + 220 - 220 * 0.14f - 20, 50, 20},
        {"pct", 2 + 105, 2, 147, 220},
        {"rel", 12 - 2, 12 + 3, 400, 5},
    };
    for (const auto& c : cases) {
        const Element& e = el(c.id);
        EXPECT_NEAR(e.x, c.x, 0.01) << c.id;
        EXPECT_NEAR(e.y, c.y, 0.01) << c.id;
        EXPECT_NEAR(e.w, c.w, 0.01) << c.id;
        EXPECT_NEAR(e.h, c.h, 0.01) << c.id;
    }
}

TEST_F(UiTest, DensityScalesDpLengths) {
    ASSERT_TRUE(load(".d { width: 100dp; height: 10px; }", R"M(<div id="d" class="d"/>)M"));
    EXPECT_FLOAT_EQ(el("d").w, 100);
    // The ratio can change without a reload, and the next update lays out again: 100dp becomes 150
    // pixels, while the px height stays 10.
    ctx_->set_dp_ratio(1.5f);
    ctx_->update();
    EXPECT_FLOAT_EQ(el("d").w, 150);
    EXPECT_FLOAT_EQ(el("d").h, 10);
}

TEST_F(UiTest, OverflowHiddenClipsChildrenToThePaddingBox) {
    ASSERT_TRUE(load(R"M(
        .clip { position: relative; left: 10px; top: 20px; width: 100px; height: 6px; overflow: hidden;
                border: 1px #ffffff; background-color: #101010; }
        .run { position: absolute; left: 90px; width: 50px; top: 0px; bottom: 0px; background-color: #dfff00; }
        )M",
                     R"M(<div class="clip"><div id="run" class="run"/></div>)M"));
    ctx_->render();
    const auto& batches = ctx_->draw_list().batches;
    const DrawBatch* clipped = nullptr;
    // Keeps the last non-empty clipped batch. The red value 0xdf checked below shows that it
    // belongs to the inner bar and not to the box's own 0x10 background.
    for (const auto& b : batches)
        if (b.clip && !b.vertices.empty()) clipped = &b;
    ASSERT_NE(clipped, nullptr);
    // The offset of 10 plus the 1px border gives 11, and likewise 20 + 1 = 21. The bar runs from
    // 90 to 140 and is cut at the 100px clip width.
    EXPECT_EQ(clipped->clip_x, 11);
    EXPECT_EQ(clipped->clip_y, 21);
    EXPECT_EQ(clipped->clip_w, 100);
    EXPECT_EQ(clipped->clip_h, 6);
    EXPECT_EQ(clipped->vertices[0].r, 0xdf);
    // What follows the clipped box is drawn without the clip.
    EXPECT_FALSE(batches.back().clip);
}

TEST_F(UiTest, KeyframeAnimationFollowsTheClock) {
    double now = 100.0;
    // The clock reads `now` by reference, so assigning to it moves time. It is set before the load
    // so that the animation starts at 100.0, which the expected positions are counted from.
    ctx_->set_clock([&] { return now; });
    ASSERT_TRUE(load(R"M(
        .bar { position: relative; width: 200px; height: 4px; }
        .run { position: absolute; top: 0px; bottom: 0px; left: 0%; width: 10px;
               animation: 1s linear infinite alternate slide; }
        @keyframes slide { from { left: 0%; } to { left: 50%; } }
        )M",
                     R"M(<div class="bar"><div id="run" class="run"/></div>)M"));
    // 50% of the 200px bar is 100px per one-second pass. Passes alternate: at 1.5 the run is
    // halfway back, at 50, and at 2.25 it is a quarter into the third pass, forward again, at 25.
    const struct {
        double t;
        float x;
    } cases[] = {{0, 0}, {0.5, 50}, {1.0, 100}, {1.5, 50}, {2.25, 25}};
    for (const auto& c : cases) {
        now = 100.0 + c.t;
        ctx_->update();
        EXPECT_NEAR(el("run").x, c.x, 0.01) << c.t;
    }
}

TEST_F(UiTest, BindingsTextIfClassAttrAndFor) {
    ASSERT_TRUE(load("", R"M(
        <div id="t">[{{ s | upper }}] {{ b ? 'yes' : 'no' }}</div>
        <div id="shown" data-if="b">x</div>
        <div id="cls" data-class-on="s == 'hello'" data-class-off="!b">x</div>
        <div id="list"><div class="r" data-for="r : rows" data-class-on="r.on" data-attr-id="r.on ? 'cur' : ''"
             data-event-click="act(r.name)">{{ r.name }}</div></div>)M"));
    EXPECT_EQ(el("t").children[0]->text, "[HELLO] yes");
    EXPECT_TRUE(el("shown").displayed());
    EXPECT_TRUE(el("cls").has_class("on"));
    EXPECT_FALSE(el("cls").has_class("off"));
    auto rows = ctx_->with_class("r");
    ASSERT_EQ(rows.size(), 3u);
    // data-attr-id gives the id "cur" to the row whose flag is on, here the second. This shows
    // that attribute bindings are evaluated per row and that find() sees ids set that way.
    EXPECT_EQ(rows[1], ctx_->find("cur"));
    EXPECT_EQ(rows[2]->children[0]->text, "c");
    ctx_->click(rows[2]);
    EXPECT_EQ(acts_, std::vector<std::string>{"c"});

    b_ = false;
    s_ = "bye";
    rows_.pop_back();
    rows_[0].second = true;
    rows_[1].second = false;
    // Changing the bound members is not enough: a name has to be marked dirty for the next update
    // to read it again.
    for (const char* n : {"b", "s", "rows"}) model_->mark_dirty(n);
    ctx_->update();
    EXPECT_EQ(el("t").children[0]->text, "[BYE] no");
    EXPECT_FALSE(el("shown").displayed());
    EXPECT_TRUE(el("cls").has_class("off"));
    // The list is queried again because the array shrank from three rows to two. The flag moved
    // from "b" to "a", so "cur" must now be the first row.
    rows = ctx_->with_class("r");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], ctx_->find("cur"));
}

TEST_F(UiTest, UnknownNamesInBindingsAreReported) {
    ui::set_log_sink([](LogLevel, const std::string&) {});
    ASSERT_TRUE(load("", R"M(<div data-if="nope">{{ s | shout }}</div><div data-for="r : nothing"/>
                           <div data-for="r : rows">{{ r.missing }}</div><div data-event-click="fire('x')"/>
                           <div data-colour="s"/><div data-if="s ==">x</div>)M"));
    // Faulty bindings do not fail the load; they are collected in the context. Each expected text
    // may appear in any entry, in any order.
    const auto& p = ctx_->problems();
    for (const char* want : {"unknown variable 'nope'", "unknown transform 'shout'", "unknown array in data-for",
                             "unknown member 'r.missing'", "unknown event callback 'fire'", "unknown binding 'data-colour'",
                             "bad expression"}) {
        EXPECT_TRUE(std::any_of(p.begin(), p.end(), [&](const std::string& s) { return s.find(want) != std::string::npos; }))
            << want;
    }
    ui::set_log_sink(nullptr);
}

TEST_F(UiTest, UnchangedModelCostsNoBindingPass) {
    ASSERT_TRUE(load("", R"M(<div>{{ s }}</div>)M"));
    // Taken after load(), whose own update already ran the bindings. Five idle updates must leave
    // the count alone, and one dirty name must add exactly one pass.
    const auto passes = ctx_->binding_passes();
    for (int i = 0; i < 5; ++i) ctx_->update();
    EXPECT_EQ(ctx_->binding_passes(), passes);
    model_->mark_dirty("s");
    ctx_->update();
    EXPECT_EQ(ctx_->binding_passes(), passes + 1);
}

TEST_F(UiTest, MouseHoverActiveAndClickBubbling) {
    ASSERT_TRUE(load(R"M(
        .btn { width: 100px; height: 40px; tab-index: auto; background-color: #000000; }
        .btn:hover { background-color: #ffffff; } .btn:active { background-color: #ff0000; }
        .inner { width: 20px; height: 20px; }
        )M",
                     R"M(<div id="b1" class="btn" data-event-click="act('one')"><div id="in" class="inner"/></div>
                        <div id="b2" class="btn" data-event-click="act('two')"/>)M"));
    // The point lies in the inner div, but hover also applies to its ancestors, so b1 turns white.
    // b2 sits below it, from y = 40 to 80.
    ctx_->mouse_move(5, 5);
    ctx_->update();
    EXPECT_EQ(el("b1").style.background.r, 255);
    EXPECT_EQ(el("b2").style.background.r, 0);
    ctx_->mouse_button(0, true);
    ctx_->update();
    // Both :hover and :active match with equal specificity, so the later :active rule wins and
    // green drops from 255 to 0.
    EXPECT_EQ(el("b1").style.background.g, 0);
    EXPECT_EQ(ctx_->focused(), &el("b1"));
    // A mouse press moves the focus but does not set the focus-visible state.
    EXPECT_FALSE(el("b1").focus_visible);
    ctx_->mouse_button(0, false);
    // Press on one button, release on the other: no click.
    ctx_->mouse_move(5, 45);
    ctx_->mouse_button(0, true);
    ctx_->mouse_move(5, 5);
    ctx_->mouse_button(0, false);
    // Right button does not click.
    ctx_->mouse_button(1, true);
    ctx_->mouse_button(1, false);
    // Only the first press and release gave a click. It landed on the inner div and bubbled up to
    // the handler on b1.
    EXPECT_EQ(acts_, std::vector<std::string>{"one"});
    ctx_->mouse_leave();
    ctx_->update();
    EXPECT_EQ(el("b1").style.background.r, 0);
}

TEST_F(UiTest, MarkupErrorsAndDeepNestingFailCleanly) {
    std::vector<std::string> lines;
    ui::set_log_sink([&](LogLevel, const std::string& m) { lines.push_back(m); });
    std::string deep = "<rml><body>";
    // The markup is well formed, so only the nesting limit can reject it.
    for (int i = 0; i < 200; ++i) deep += "<div>";
    for (int i = 0; i < 200; ++i) deep += "</div>";
    deep += "</body></rml>";
    const struct {
        std::string doc;
        const char* line;
    } cases[] = {
        {"<rml><body><div></body></rml>", "markup error"},
        {"<html><body/></html>", "not <rml>"},
        {"<rml><head/></rml>", "no <body>"},
        {deep, "nested deeper"},
        {"", "markup error"},
    };
    for (const auto& c : cases) {
        // Without this, a message from the previous case could satisfy the check on the last line.
        lines.clear();
        EXPECT_FALSE(ctx_->load_document(c.doc, "bad.rml"));
        EXPECT_FALSE(ctx_->has_document());
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
        // Updating and drawing must also work when the context has no document; there is nothing
        // to compare here, the calls just have to return.
        ctx_->update();
        ctx_->render();
    }
    ui::set_log_sink(nullptr);
}

TEST(UiUtf8, DecodesAndReplacesBadBytes) {
    // C3 A9 combines the low bits 0x03 and 0x29 into (3 << 6) + 0x29 = 0xE9; the next three bytes
    // form U+20BD.
    EXPECT_EQ(utf8_decode("a\xC3\xA9\xE2\x82\xBD"), U"a\u00e9\u20bd");
    // The literal is split because a hex escape would otherwise take the following b as another
    // digit. The bad byte is replaced alone and the b after it survives.
    EXPECT_EQ(utf8_decode("\xFF" "b"), U"\uFFFDb");
    // A sequence cut off at the end gives one replacement character per byte, so two here and not
    // one.
    EXPECT_EQ(utf8_decode("\xE2\x82"), U"\uFFFD\uFFFD");
}

}  // namespace
}  // namespace tw::ui
