// The overlay controller on a real GPU device (SDL's offscreen driver): its
// actions, panels, first-frame status on an injected clock, input while a
// panel is modal, and a user interface that cannot start.
#include "overlay/overlay.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/engine_language.h"
#include "common/first_frame_timeline.h"
#include "platform/clock/clock.h"
#include "platform/gpu/device.h"
#include "testing/gl_test_env.h"
#include "testing/media_test_log.h"
#include "testing/packed_picture.h"

namespace tw::overlay {
namespace {

// Drives the overlay as a session would and checks it through its own interface, its element tree
// and its log. A test calls make(), then attach(), then sends toggles, actions or events; frame()
// must follow before a change can be seen in the elements, since drawing is what starts and feeds
// the user interface. Callbacks record requested bit rates and transparencies in the fixture. The
// environment variable, the first-frame timeline and the engine language belong to the whole
// process, so the fixture resets them around each test.
constexpr int kW = 1280, kH = 720;

// Holds the window, device and target the overlay draws with, and the values its callbacks report.
class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TW_OVERLAY_STATS");
        // The timeline is global, and times left by an earlier test would make the first-frame
        // status start at a later stage.
        first_frame_timeline().reset();
        ASSERT_TRUE(gpu::test::keep_gl_loaded()) << SDL_GetError();
        // Hidden, but a real OpenGL window, because both the device and attach() are given one.
        // Its size equals the target's.
        window_ = SDL_CreateWindow("overlay-test", 0, 0, kW, kH, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        ASSERT_EQ(gpu::Device::create(window_, device_), gpu::Result::ok);
        ASSERT_EQ(device_->create_texture({kW, kH, gpu::Format::bgra8, gpu::kBindRenderTarget | gpu::kBindShaderResource},
                                          target_),
                  gpu::Result::ok);
        // The expected texts in these tests are the English ones.
        set_engine_language(kLanguageEnglish);
    }
    // The overlay goes first, as it was attached with a plain pointer to the device; the window
    // goes last, as the device was made for it. The window may be null if the setup stopped early.
    void TearDown() override {
        overlay_.reset();
        target_.reset();
        device_.reset();
        if (window_) SDL_DestroyWindow(window_);
        // Leaves the process in Russian, whatever language the test ran with.
        set_engine_language(kLanguageRussian);
        first_frame_timeline().reset();
    }
    // Replaces the previous overlay, if there is one, so a test can call it repeatedly. The
    // starter stands in for the step that brings up the user interface; without one the default
    // constructor is used. The callbacks capture the fixture, whose lists keep growing across
    // overlays.
    Overlay& make(Overlay::UiStarter starter = nullptr) {
        overlay_ = starter ? std::make_unique<Overlay>(starter) : std::make_unique<Overlay>();
        overlay_->on_bitrate_request([this](int v) { bitrates_.push_back(v); });
        overlay_->on_hud_transparency([this](int v) { transparencies_.push_back(v); });
        return *overlay_;
    }
    // One drawn frame on the target, as the render thread's hook does it.
    void frame() {
        // render() takes no target, so the one to draw on is bound before each call.
        device_->bind_render_target(target_.get(), 0, 0, kW, kH);
        overlay_->render();
        device_->clear_state();
    }
    // Gives null both for an unknown id and while there is no user interface, which is the case
    // until the first frame. The pointer is used after with_ui() has returned, so look elements up
    // after the frame that is being checked.
    ui::Element* find(const std::string& id) {
        ui::Element* e = nullptr;
        overlay_->with_ui([&](OverlayUi* ui) {
            if (ui) e = ui->context()->find(id);
        });
        return e;
    }
    // Like find(), but for a class; the list is empty while there is no user interface.
    std::vector<ui::Element*> with_class(const std::string& cls) {
        std::vector<ui::Element*> out;
        overlay_->with_ui([&](OverlayUi* ui) {
            if (ui) out = ui->context()->with_class(cls);
        });
        return out;
    }
    // Fills in the event type, key and modifiers and leaves the rest zero, so code under test that
    // read the scancode would see none.
    SDL_Event key(SDL_Keycode k, Uint16 mod = KMOD_NONE) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = k;
        e.key.keysym.mod = mod;
        return e;
    }
    // Presses and releases at the element's centre, and expects the overlay to consume both
    // halves. Needs a frame beforehand so that the element has its place. The ASSERT leaves this
    // helper alone, not the calling test.
    void click(const ui::Element* el) {
        ASSERT_NE(el, nullptr);
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = static_cast<int>(el->abs_x + el->w / 2);
        e.button.y = static_cast<int>(el->abs_y + el->h / 2);
        EXPECT_TRUE(overlay_->handle_event(e));
        e.type = SDL_MOUSEBUTTONUP;
        EXPECT_TRUE(overlay_->handle_event(e));
    }

    SDL_Window* window_ = nullptr;
    std::shared_ptr<gpu::Device> device_;
    gpu::TexturePtr target_;
    std::unique_ptr<Overlay> overlay_;
    std::vector<int> bitrates_, transparencies_;
};

TEST_F(OverlayTest, AttachStartsTheFirstFrameStatusAndTheEnvironmentCanShowStatistics) {
    // The variable is read as a number, not as a word: "1" and "10" show the statistics, while "0"
    // and "yes" do not.
    const struct {
        const char* env;
        bool stats;
    } cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"10", true}, {"yes", false}};
    for (const auto& c : cases) {
        // The environment is set before the overlay is made and attached, so it counts at
        // whichever of the two it is read.
        if (c.env) ::setenv("TW_OVERLAY_STATS", c.env, 1);
        else ::unsetenv("TW_OVERLAY_STATS");
        Overlay& o = make();
        EXPECT_FALSE(o.visible());
        o.attach(window_, device_.get(), 0);
        EXPECT_TRUE(o.visible());
        EXPECT_TRUE(o.first_frame_on());
        EXPECT_FALSE(o.modal());
        frame();
        ASSERT_NE(find("stats"), nullptr);
        // The element is in the document either way; what the setting changes is whether it is
        // visible.
        EXPECT_EQ(find("stats")->visible_in_tree(), c.stats) << (c.env ? c.env : "unset");
        ASSERT_NE(find("first-layer"), nullptr);
        EXPECT_TRUE(find("first-layer")->visible_in_tree());
        o.detach();
        EXPECT_FALSE(o.visible());
    }
    ::unsetenv("TW_OVERLAY_STATS");
    // Without a device or a window it stays detached.
    Overlay& o = make();
    // Each call leaves out one of the two, so both missing halves are covered separately.
    o.attach(window_, nullptr, 0);
    o.attach(nullptr, device_.get(), 0);
    EXPECT_FALSE(o.visible());
}

TEST_F(OverlayTest, ActionsTable) {
    Overlay& o = make();
    o.attach(window_, device_.get(), 0);
    // Opens the menu first, so that "quality" has a panel to replace.
    o.toggle(kPanelMenu);
    frame();
    testing::CapturedLog log;
    o.handle_action("quality");
    EXPECT_TRUE(o.modal());
    frame();
    ASSERT_NE(find("quality-close"), nullptr);
    EXPECT_TRUE(find("quality-close")->visible_in_tree());
    EXPECT_FALSE(with_class("primary").size());  // the menu closed

    // Bit rates: only a decimal number above 0 counts.
    for (const char* bad : {"q:abc", "q:0", "q:-5", "q:", "q:25000x"}) o.handle_action(bad);
    EXPECT_TRUE(bitrates_.empty());
    // One action has three effects to check: the callback is called, the current rate changes, and
    // the next frame moves the mark in the list.
    o.handle_action("q:25000");
    EXPECT_EQ(bitrates_, std::vector<int>{25000});
    EXPECT_EQ(o.current_bitrate(), 25000);
    frame();
    const auto items = with_class("item");
    ASSERT_EQ(items.size(), 4u);
    // 25000 is the second preset, so the mark belongs on index 1.
    EXPECT_EQ(find("quality-current"), items[1]);
    o.handle_action("quality-close");
    EXPECT_FALSE(o.modal());

    const struct {
        const char* id;
        OverlayCommand command;
    } commands[] = {{"end", OverlayCommand::EndSession},
                    {"fullscreen", OverlayCommand::Fullscreen},
                    {"mouse", OverlayCommand::MouseCapture},
                    {"mute", OverlayCommand::Mute},
                    {"scale", OverlayCommand::NextScale}};
    // An action leaves its command waiting, and take_command() hands it out once, then None. Not
    // every command closes the menu, so close_panels() ends each round; otherwise the next toggle
    // would close the menu instead of opening it.
    for (const auto& c : commands) {
        o.toggle(kPanelMenu);
        o.handle_action(c.id);
        EXPECT_EQ(o.take_command(), c.command) << c.id;
        EXPECT_EQ(o.take_command(), OverlayCommand::None) << c.id;
        if (std::string(c.id) == "mouse") {
            EXPECT_FALSE(o.modal()) << "mouse closes the menu";
        }
        o.close_panels();
    }

    o.toggle(kPanelMenu);
    o.handle_action("continue");
    EXPECT_FALSE(o.modal());

    // Transparency cycles and shows the statistics.
    for (int want : {25, 50, 75, 0, 25}) {
        o.handle_action("hud-see");
        EXPECT_EQ(o.hud_transparency(), want);
    }
    // The callback gets each step once, in order, including the wrap from 75 back to 0.
    EXPECT_EQ(transparencies_, (std::vector<int>{25, 50, 75, 0, 25}));
    EXPECT_EQ(log.count("Overlay: statistics transparency 75%"), 1);
    frame();
    // The statistics were not toggled on in this test, so changing their transparency is what made
    // them visible.
    EXPECT_TRUE(find("stats")->visible_in_tree());
    o.handle_action("stats");
    frame();
    EXPECT_FALSE(find("stats")->visible_in_tree());

    // An unknown id is logged and leaves no command behind.
    o.handle_action("bogus");
    EXPECT_EQ(log.count("Overlay: unknown command 'bogus'"), 1);
    EXPECT_EQ(o.take_command(), OverlayCommand::None);
}

// The overlay and the video share the device: a picture written after an
// overlay frame (whose text went up into the glyph atlas) keeps its rows, also
// when they are packed tight at a width no multiple of 4 (854x480: chroma rows
// of 427 bytes), as a decoder may hand them over.
TEST_F(OverlayTest, PicturesWrittenAfterAnOverlayFrameKeepTheirRows) {
    using gpu::test::differing_bytes;
    Overlay& o = make();
    o.attach(window_, device_.get(), 0);
    o.toggle(kPanelMenu);
    const float clear[4] = {0, 0, 0, 0};
    // An all-zero target means that any byte other than 0 afterwards was drawn by the overlay.
    // Without that proof the picture checks below could pass with no overlay frame before them.
    ASSERT_EQ(device_->clear_render_target(*target_, clear), gpu::Result::ok);
    frame();
    std::vector<std::uint8_t> drawn;
    ASSERT_EQ(device_->read_texture(*target_, drawn), gpu::Result::ok);
    ASSERT_GT(drawn.size() - static_cast<std::size_t>(std::count(drawn.begin(), drawn.end(), 0)), 0u)
        << "the overlay drew its panel";

    const struct {
        const char* name;
        gpu::Format format;
        bool queued;
    } cases[] = {
        {"I420", gpu::Format::i420, false}, {"I420 queued", gpu::Format::i420, true},
        {"NV12", gpu::Format::nv12, false}, {"NV12 queued", gpu::Format::nv12, true},
    };
    // One buffer serves both formats, as each takes 854 * 480 luma bytes and half as many for
    // chroma, 614880 in all. The bytes are compared as they are, so it does not matter that the
    // chroma is arranged differently.
    const std::vector<std::uint8_t> picture = gpu::test::packed_picture(854, 480);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gpu::TexturePtr t;
        ASSERT_EQ(device_->create_texture({854, 480, c.format, gpu::kBindShaderResource}, t), gpu::Result::ok);
        ASSERT_EQ(gpu::test::write_packed(*device_, t, picture, c.queued), gpu::Result::ok);
        std::vector<std::uint8_t> back;
        ASSERT_EQ(device_->read_texture(*t, back), gpu::Result::ok);
        EXPECT_EQ(differing_bytes(back, picture), 0u);
        // Draws the overlay again so that the next format, too, is written straight after an
        // overlay frame.
        frame();
    }
}

TEST_F(OverlayTest, PanelsExcludeEachOtherAndEscapeClosesThem) {
    Overlay& o = make();
    o.attach(window_, device_.get(), 0);
    o.toggle(kPanelMenu);
    EXPECT_TRUE(o.modal());
    // No close in between: opening one panel has to put the other away by itself.
    o.toggle(kPanelQuality);
    frame();
    ASSERT_NE(find("menu-continue"), nullptr);
    EXPECT_FALSE(find("menu-continue")->visible_in_tree());  // hidden with the menu
    ASSERT_NE(find("quality-close"), nullptr);
    EXPECT_TRUE(find("quality-close")->visible_in_tree());
    o.toggle(kPanelMenu);
    frame();
    EXPECT_TRUE(find("menu-continue")->visible_in_tree());
    EXPECT_FALSE(find("quality-close")->visible_in_tree());
    EXPECT_TRUE(o.close_panels());
    // The return value says whether anything was open, so the second call in a row is false.
    EXPECT_FALSE(o.close_panels());
    EXPECT_FALSE(o.modal());
    // Values set from outside are rounded to quarters and clamped, as in the model: 37 becomes 25
    // and 90 becomes 75.
    o.set_hud_transparency(37);
    EXPECT_EQ(o.hud_transparency(), 25);
    o.set_hud_transparency(90);
    EXPECT_EQ(o.hud_transparency(), 75);
}

TEST_F(OverlayTest, FirstFrameWarningOnAnInjectedClock) {
    // The clock counts microseconds and starts at 10 s. It must not start at 0, since the timeline
    // takes a time of 0 as not set.
    clock::ManualClock clock(10'000'000);
    clock::ManualClockScope scope(clock);
    Overlay& o = make();
    testing::CapturedLog log;
    o.attach(window_, device_.get(), clock.now());
    // One millisecond short of the limit, so the check below would catch a warning that comes
    // early.
    clock.advance_ms(4999);
    frame();
    EXPECT_EQ(log.count_prefix("Overlay: still no picture"), 0);
    clock.advance_ms(1);
    frame();
    // A second frame at the same time shows that the warning is logged once per stage, not once
    // per frame.
    frame();
    EXPECT_EQ(log.count("Overlay: still no picture after 5000 ms — no video datagram has arrived (inbound media path)"), 1);
    // Stands in for the media path, which is not running here. The status works out its stage from
    // these shared times, so storing one is enough to move it on.
    first_frame_timeline().first_datagram_us.store(clock.now());
    frame();
    frame();
    EXPECT_EQ(log.count("Overlay: first-frame stage advanced — video datagrams arrive but no keyframe (agent IDR / SPS-PPS)"),
              1);
    clock.advance_ms(100);
    first_frame_timeline().first_keyframe_us.store(clock.now());
    frame();
    EXPECT_EQ(log.count("Overlay: first-frame stage advanced — a keyframe arrived but nothing decoded (decoder/renderer)"), 1);
    clock.advance_ms(50);
    // The status ends on the count of decoded pictures, not on a time stored in the timeline.
    o.set_decoded_count(1);
    frame();
    EXPECT_FALSE(o.first_frame_on());
    EXPECT_FALSE(o.visible());
    // 4999 + 1 + 100 + 50 ms make the 5150. The datagram was stamped after 5000 ms, and the other
    // parts count from the stage before them.
    EXPECT_EQ(log.count("Overlay: first frame presented 5150 ms after the session window opened (the black screen) — "
                        "first-frame: media=+5000ms keyframe=+100ms decoded=+50ms total=5150ms"),
              1);
    // This time was not stored by the test: the overlay writes it when it draws the first picture.
    EXPECT_EQ(first_frame_timeline().first_presented_us.load(), clock.now());
}

TEST_F(OverlayTest, StatisticsOffEndsTheFirstFrameStatus) {
    clock::ManualClock clock(10'000'000);
    clock::ManualClockScope scope(clock);
    Overlay& o = make();
    testing::CapturedLog log;
    o.attach(window_, device_.get(), clock.now());
    // Turned on first, because it is turning the statistics off that ends the status.
    o.toggle(kPanelStats);
    clock.advance_ms(1200);
    frame();
    ASSERT_NE(find("first-layer"), nullptr);
    EXPECT_NE(find("first-layer")->children.size(), 0u);
    o.toggle(kPanelStats);
    // Checked without another frame, so the toggle itself has to end the status, and with it the
    // last thing visible.
    EXPECT_FALSE(o.first_frame_on());
    EXPECT_FALSE(o.visible());
    EXPECT_EQ(log.count("Overlay: first-frame status hidden by the user after 1200 ms — no video datagram has arrived "
                        "(inbound media path)"),
              1);
}

TEST_F(OverlayTest, InputWhileAPanelIsModal) {
    Overlay& o = make();
    o.attach(window_, device_.get(), 0);
    // Nothing modal: nothing consumed.
    EXPECT_FALSE(o.handle_event(key(SDLK_TAB)));
    o.toggle(kPanelMenu);
    EXPECT_FALSE(o.handle_event(key(SDLK_TAB))) << "no user interface before the first frame";
    frame();  // focuses "menu-continue"
    frame();
    const struct {
        SDL_Keycode k;
        Uint16 mod;
        bool consumed;
    } keys[] = {{SDLK_a, KMOD_NONE, false}, {SDLK_ESCAPE, KMOD_NONE, false}, {SDLK_RETURN, KMOD_LSHIFT, false},
                {SDLK_DOWN, KMOD_NONE, true}, {SDLK_UP, KMOD_NONE, true}, {SDLK_TAB, KMOD_LSHIFT, true},
                {SDLK_TAB, KMOD_NONE, true}};
    for (const auto& k : keys) EXPECT_EQ(o.handle_event(key(k.k, k.mod)), k.consumed) << k.k;
    // Back on "Back to the game": Return activates it and the menu closes.
    EXPECT_TRUE(o.handle_event(key(SDLK_RETURN)));
    EXPECT_FALSE(o.modal());

    // A click on a quality preset asks for its bit rate.
    o.toggle(kPanelQuality);
    frame();
    const auto items = with_class("item");
    ASSERT_EQ(items.size(), 4u);
    // Index 2 is the third preset, 40000 kbit/s. The panel stays open after the click, which the
    // wheel check below relies on.
    click(items[2]);
    EXPECT_EQ(bitrates_, std::vector<int>{40000});
    SDL_Event leave{};
    leave.type = SDL_WINDOWEVENT;
    leave.window.event = SDL_WINDOWEVENT_LEAVE;
    // The pointer leaving the window is not consumed even while a panel is modal, unlike the
    // wheel.
    EXPECT_FALSE(o.handle_event(leave));
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = 1;
    EXPECT_TRUE(o.handle_event(wheel));
}

TEST_F(OverlayTest, AUserInterfaceThatCannotStartTurnsTheOverlayOff) {
    int starts = 0;
    // Replaces the real start with one that fails and counts its calls. The count lives in this
    // test, which outlasts the calls made through frame().
    Overlay& o = make([&](OverlayUi&, ui::RenderInterface*, int, int, float) {
        ++starts;
        return false;
    });
    testing::CapturedLog log;
    o.attach(window_, device_.get(), 0);
    o.toggle(kPanelStats);
    frame();
    frame();
    // Two frames but one start: the failure is remembered and not tried again on each frame.
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(o.ui_failed());
    EXPECT_EQ(log.count("Overlay: RmlUi did not start (document or fonts) - overlay off"), 1);
    // No panel can open any more, so nothing holds the game's input back.
    o.toggle(kPanelMenu);
    EXPECT_FALSE(o.modal());
    EXPECT_FALSE(o.handle_event(key(SDLK_TAB)));
    // The picture underneath is untouched.
    const float red[4] = {1, 0, 0, 1};
    ASSERT_EQ(device_->clear_render_target(*target_, red), gpu::Result::ok);
    frame();
    std::vector<std::uint8_t> px;
    ASSERT_EQ(device_->read_texture(*target_, px), gpu::Result::ok);
    // The texture is BGRA, so index 2 is red and index 1 is green; pure red here means that
    // nothing was drawn over it.
    EXPECT_EQ(px[2], 255);
    EXPECT_EQ(px[1], 0);
}

TEST_F(OverlayTest, ModelFollowsTheSessionAndAccountFigures) {
    Overlay& o = make();
    o.attach(window_, device_.get(), 0);
    // The snapshot below has no frame rate of its own, so the "@ 60" in the stream row comes from
    // here.
    o.set_target_fps(60);
    HudSnapshot s;
    s.decode_rate_fps = 30;
    s.rate_kbps = 15000;
    s.video_width = 1280;
    s.video_height = 720;
    o.set_session_info(s, "HEVC");
    // Seconds played, balance, spent and machine name. The sums are hundredths of a rouble at 90
    // roubles to the dollar, so 1234567 shows as $137.17 and 9000 as $1.
    o.set_account_info(65, 1234567, 9000, "rig-07");
    o.set_session_info(s, "HEVC");  // a new snapshot keeps the account figures
    // Needed for the last check: while the first-frame status is on, a low frame rate gives no
    // warning.
    o.set_decoded_count(5);
    o.toggle(kPanelStats);
    frame();
    // Joins the rows as "label=value;" so that neighbouring rows can be checked in order with one
    // search. A row's two children are label and value, and each keeps its text in a child of its
    // own.
    auto row_text = [&] {
        std::string all;
        for (auto* r : with_class("row"))
            all += r->children[0]->children[0]->text + "=" + r->children[1]->children[0]->text + ";";
        return all;
    };
    const std::string rows = row_text();
    EXPECT_NE(rows.find("Machine=rig-07;Balance=$137.17;Spent=$1;"), std::string::npos) << rows;
    EXPECT_NE(rows.find("Stream=1280×720 @ 60;Codec=HEVC;"), std::string::npos) << rows;
    EXPECT_EQ(with_class("hud-time").at(0)->children[0]->text, "1:05");
    // 30 of 60 frames per second, first picture decoded: the fps cell warns.
    EXPECT_TRUE(with_class("cell-fps").at(0)->has_class("warn"));
    // The first two entries are the statistics and the menu key. The footer shows them the other
    // way round, so the menu's Ctrl+Alt+M is expected at index 0.
    o.set_hotkeys({Hotkey{SDLK_F2, 0, 0, 0}, Hotkey{SDLK_m, 1, 1, 0}, {}, {}, {}, {}});
    frame();
    EXPECT_EQ(with_class("key").at(0)->children[0]->text, "Ctrl+Alt+M");
    EXPECT_EQ(with_class("key").at(1)->children[0]->text, "F2");
}

// Lets two threads work on one overlay at once. The checks are few; the point is that it runs
// through without a crash or a deadlock, and a thread checker has something to watch.
TEST_F(OverlayTest, RenderThreadAndMainThreadShareTheOverlay) {
    Overlay& o = make();
    o.attach(window_, device_.get(), 0);
    std::atomic<bool> stop{false};
    // Counts drawn frames; the main thread reads it to know when enough work has overlapped.
    std::atomic<int> frames{0};
    // The render thread: the draw hook's feed and draw, as the session does it.
    std::thread render([&] {
        HudSnapshot s;
        while (!stop.load()) {
            s.decode_rate_fps = static_cast<float>(frames.load() % 60);
            o.set_session_info(s, "H.264");
            o.set_decoded_count(static_cast<std::uint64_t>(frames.load()));
            o.set_account_info(frames.load(), 100, 50, "rig");
            device_->bind_render_target(target_.get(), 0, 0, kW, kH);
            o.render();
            frames.fetch_add(1);
        }
    });
    // The main thread: hotkeys, events, commands, window state; the flags are read without the lock.
    int opened = 0;
    // Runs at least 200 rounds and goes on until 20 frames are drawn, so a slow renderer still
    // gets its share of overlap.
    for (int i = 0; i < 200 || frames.load() < 20; ++i) {
        // Steps through the three panel numbers; with the odd and even keys and the other
        // remainders below, the calls meet in changing combinations.
        o.toggle(i % 3);
        if (o.modal()) ++opened;
        o.handle_event(key(i % 2 ? SDLK_TAB : SDLK_DOWN));
        o.set_window_state(i % 2 == 0, i % 3 == 0);
        o.set_muted(i % 5 == 0);
        (void)o.take_command();
        (void)o.visible();
        if (i % 7 == 0) o.close_panels();
        // Gives the render thread a chance to take the lock between rounds.
        std::this_thread::yield();
    }
    stop.store(true);
    // Joined before the checks: destroying a thread that is still joinable would end the whole
    // program.
    render.join();
    EXPECT_GT(opened, 0);
    EXPECT_GE(frames.load(), 20);
    o.close_panels();
    // Detaching waits until the render thread is gone, so no frame can be under way on the device.
    o.detach();
    EXPECT_FALSE(o.visible());
    EXPECT_FALSE(o.modal());
}

}  // namespace
}  // namespace tw::overlay
