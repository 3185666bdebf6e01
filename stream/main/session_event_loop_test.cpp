// The session window's event loop on a real X server (Xvfb): events pushed
// with SDL_PushEvent, checked through SDL's own state (relative mouse mode,
// cursor, full screen), the overlay's calls and the log.
#include "main/session_event_loop.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "main/session_window.h"
#include "main/settings.h"
#include "platform/win/window_proc.h"
#include "session/launcher.h"
#include "testing/log_capture_for_test.h"

namespace tw {
namespace {

// An overlay with the real panel rules (menu and picker are modal and exclude
// each other) that records what the event loop asked of it.
class FakeOverlay : public SessionOverlay {
public:
    // The tests read and set these panel flags directly. Only toggle() keeps `menu` and `quality`
    // from both being true; a direct write does not.
    bool stats = false, menu = false, quality = false;
    // handle_event() returns this as it stands, whatever modal() says. Setting it to false lets a
    // key go past an open panel to the loop's own handling.
    bool consume_when_modal = true;
    // The recorded calls in order, as text with their arguments. set_window_state() and
    // take_command() add no entry, so a test can compare the whole list without allowing for them.
    std::vector<std::string> calls;
    std::deque<OverlayCommand> commands;
    // The last values given to set_window_state(): what the loop told the overlay, which can lag
    // behind the window's real state by a turn.
    bool fullscreen_seen = false, captured_seen = false;

    bool visible() const override { return stats || menu || quality; }
    bool modal() const override { return menu || quality; }
    void attach(SDL_Window*, gpu::Device*, std::uint64_t) override {}
    void set_hotkeys(const Hotkeys&) override { calls.push_back("set_hotkeys"); }
    void set_scale_mode(std::uint8_t mode) override { calls.push_back("scale " + std::to_string(mode)); }
    void set_target_fps(int) override {}
    void set_hud_transparency(int) override {}
    void on_hud_transparency(std::function<void(int)>) override {}
    void on_bitrate_request(std::function<void(int)>) override {}
    void set_window_state(bool fullscreen, bool captured) override {
        fullscreen_seen = fullscreen;
        captured_seen = captured;
    }
    bool handle_event(const SDL_Event& e) override {
        calls.push_back("event " + std::to_string(e.type));
        return consume_when_modal;
    }
    // Hands out one queued command per call, oldest first, and None once the queue is empty, so a
    // loop that asks again gets a definite end.
    OverlayCommand take_command() override {
        if (commands.empty()) return OverlayCommand::None;
        const OverlayCommand c = commands.front();
        commands.pop_front();
        return c;
    }
    // Closes the two modal panels and tells whether one was open. The stats panel is not modal and
    // stays as it is.
    bool close_panels() override {
        calls.push_back("close_panels");
        const bool was = menu || quality;
        menu = quality = false;
        return was;
    }
    // Opening the menu closes the picker and the other way round, while closing one leaves the
    // other alone. With the menu open, toggling the picker ends with `quality` true and `menu`
    // false.
    void toggle(int panel) override {
        calls.push_back("toggle " + std::to_string(panel));
        if (panel == kPanelStats) stats = !stats;
        if (panel == kPanelMenu) {
            menu = !menu;
            if (menu) quality = false;
        }
        if (panel == kPanelQuality) {
            quality = !quality;
            if (quality) menu = false;
        }
    }
    void set_muted(bool muted) override { calls.push_back(std::string("muted ") + (muted ? "1" : "0")); }
    void set_session_info(const HudSnapshot&, const std::string& codec) override { calls.push_back("info " + codec); }
    void set_decoded_count(std::uint64_t n) override { calls.push_back("decoded " + std::to_string(n)); }
    void set_account_info(std::int32_t elapsed, std::int64_t balance, std::int64_t spent,
                          const std::string& machine) override {
        calls.push_back("account " + std::to_string(elapsed) + " " + std::to_string(balance) + " " +
                        std::to_string(spent) + " " + machine);
    }
    void render() override { calls.push_back("render"); }
    void detach() override {}

    // Compares whole strings, and the list keeps everything since the test began, so a match may
    // come from an earlier turn.
    bool called(const std::string& what) const {
        for (const auto& c : calls)
            if (c == what) return true;
        return false;
    }
};

// Gives each test a real SDL window and a loop that is stepped by hand. A test pushes events,
// calls turn(), then reads the outcome from SDL, from the fake overlay or from the log. The
// Launcher is never connected.
class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
        window_ = SDL_CreateWindow("t", 0, 0, 640, 480, SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        SDL_RaiseWindow(window_);
        // Relative mode belongs to SDL as a whole and not to one window, so each test starts from
        // a known released state.
        SDL_SetRelativeMouseMode(SDL_FALSE);
        pump();
    }
    void TearDown() override {
        // The loop holds a plain pointer to the window, so it goes before the window is destroyed.
        loop_.reset();
        // TearDown also runs after a failed assertion in SetUp, when there may be no window yet.
        if (window_) SDL_DestroyWindow(window_);
        SDL_Quit();
    }

    // `stop_requested` is overwritten whatever the caller passes, and it reads `stop_` at the time
    // of the call, so a test can raise the flag after the loop exists. A second call replaces the
    // first loop.
    SessionEventLoop& make_loop(EventLoopOptions options = {}, bool with_overlay = true) {
        options.stop_requested = [this] { return stop_; };
        loop_ = std::make_unique<SessionEventLoop>(launcher_, window_, with_overlay ? &overlay_ : nullptr, nullptr,
                                                   options);
        return *loop_;
    }

    // Collects what the window system has pending and throws the whole queue away, so events from
    // creating and raising the window do not mix with those a test pushes.
    void pump() {
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }

    // The modifiers travel inside the event: pushing it does not change SDL's own keyboard state,
    // so code that asks SDL_GetModState() would not see them. No key release follows.
    void push_key(SDL_Keycode sym, SDL_Scancode scancode, Uint16 mod = KMOD_NONE) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.windowID = SDL_GetWindowID(window_);
        e.key.state = SDL_PRESSED;
        e.key.keysym.sym = sym;
        e.key.keysym.scancode = scancode;
        e.key.keysym.mod = mod;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }

    void push_click() {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.windowID = SDL_GetWindowID(window_);
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = SDL_PRESSED;
        e.button.clicks = 1;
        e.button.x = 100;
        e.button.y = 100;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }

    // One turn of the loop; the pushed events are in the queue.
    void turn() { ASSERT_TRUE(loop_->turn()); }

    static bool relative() { return SDL_GetRelativeMouseMode() == SDL_TRUE; }
    static bool cursor_visible() { return SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE; }
    // SDL's desktop full-screen flag contains this bit too, so both kinds of full screen count.
    bool fullscreen() const { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0; }

    SDL_Window* window_ = nullptr;
    Launcher launcher_;
    FakeOverlay overlay_;
    bool stop_ = false;
    std::unique_ptr<SessionEventLoop> loop_;
};

// The click is handled in the second turn, but the overlay hears of the capture only in the third,
// because each turn reports the window state before it handles events.
TEST_F(EventLoopTest, ClickCapturesTheMouseAndHidesTheCursor) {
    test::LogCapture logs;
    make_loop();
    turn();
    EXPECT_FALSE(relative());
    EXPECT_TRUE(cursor_visible());
    EXPECT_EQ(logs.matching("Session: mouse released to the desktop").size(), 1u);

    push_click();
    turn();
    EXPECT_TRUE(relative());
    EXPECT_FALSE(cursor_visible());
    EXPECT_EQ(logs.matching("Session: mouse to the game").size(), 1u);
    EXPECT_FALSE(overlay_.captured_seen);  // told at the start of the turn, before the click
    turn();
    EXPECT_TRUE(overlay_.captured_seen);
}

// The option holds back clicks only; the hotkey is an explicit request and still captures.
TEST_F(EventLoopTest, NoGrabClickNeverCapturesButTheMouseHotkeyDoes) {
    EventLoopOptions o;
    o.no_grab = true;
    make_loop(o);
    push_click();
    turn();
    EXPECT_FALSE(relative());
    push_key(SDLK_m, SDL_SCANCODE_M, KMOD_LCTRL | KMOD_LALT);
    turn();
    EXPECT_TRUE(relative());
}

// The mouse binding accepts the left and the right modifier keys alike, but the set must match
// exactly: one more modifier makes it a different binding.
TEST_F(EventLoopTest, ShiftEscapeReleasesAndTheMouseHotkeyToggles) {
    make_loop();
    push_click();
    turn();
    ASSERT_TRUE(relative());
    push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, KMOD_LSHIFT);
    turn();
    EXPECT_FALSE(relative());
    EXPECT_TRUE(cursor_visible());
    push_key(SDLK_m, SDL_SCANCODE_M, KMOD_RCTRL | KMOD_RALT);
    turn();
    EXPECT_TRUE(relative());
    push_key(SDLK_m, SDL_SCANCODE_M, KMOD_LCTRL | KMOD_LALT);
    turn();
    EXPECT_FALSE(relative());
    // With Shift too it is another binding.
    push_key(SDLK_m, SDL_SCANCODE_M, KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT);
    turn();
    EXPECT_FALSE(relative());
}

// Both keys work on the same state: Shift+Return enters full screen and F11 leaves it.
TEST_F(EventLoopTest, FullScreenTogglesWithShiftReturnAndF11) {
    make_loop();
    ASSERT_FALSE(fullscreen());
    push_key(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LSHIFT);
    turn();
    EXPECT_TRUE(fullscreen());
    // A further turn is needed before the overlay is told of the new window state.
    turn();
    EXPECT_TRUE(overlay_.fullscreen_seen);
    push_key(SDLK_F11, SDL_SCANCODE_F11);
    turn();
    EXPECT_FALSE(fullscreen());
    // Alt+Shift+Return and plain Return change nothing.
    push_key(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LSHIFT | KMOD_LALT);
    push_key(SDLK_RETURN, SDL_SCANCODE_RETURN);
    turn();
    EXPECT_FALSE(fullscreen());
}

// Follows the mouse from the game to the menu and back. The loop remembers in
// released_for_overlay() that it gave the mouse up for a panel, so closing the panel captures it
// again without a click.
TEST_F(EventLoopTest, MenuReleasesTheMouseAndEscapeGivesItBack) {
    test::LogCapture logs;
    make_loop();
    push_click();
    turn();
    ASSERT_TRUE(relative());

    push_key(SDLK_e, SDL_SCANCODE_E, KMOD_LALT | KMOD_LSHIFT);
    turn();
    EXPECT_TRUE(overlay_.called("toggle 1"));
    EXPECT_TRUE(overlay_.menu);
    EXPECT_FALSE(relative());
    EXPECT_TRUE(loop_->released_for_overlay());
    EXPECT_TRUE(overlay_.captured_seen);  // still the game's mouse while the panel is open

    // While the menu is modal the overlay sees events first; a consumed click does not capture.
    push_click();
    turn();
    EXPECT_TRUE(overlay_.called("event " + std::to_string(SDL_MOUSEBUTTONDOWN)));
    EXPECT_FALSE(relative());
    // The mouse hotkey does nothing while a panel is modal.
    overlay_.consume_when_modal = false;
    // The overlay now lets the key through, so it is the loop itself that ignores the hotkey while
    // the menu is open.
    push_key(SDLK_m, SDL_SCANCODE_M, KMOD_LCTRL | KMOD_LALT);
    turn();
    EXPECT_FALSE(relative());

    push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    turn();
    EXPECT_FALSE(overlay_.menu);
    EXPECT_TRUE(relative());
    EXPECT_FALSE(loop_->released_for_overlay());

    // Escape without a panel changes nothing.
    push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    turn();
    EXPECT_TRUE(relative());
    // The click came before the first turn, so the mouse was never with the desktop; lending it to
    // the menu does not count as such a release.
    EXPECT_TRUE(logs.matching("Session: mouse released to the desktop").empty());
}

TEST_F(EventLoopTest, LetterHotkeysFollowTheKeyPositionNotTheLayout) {
    make_loop();
    // A Russian layout gives the Cyrillic letter's keycode for the E key.
    push_key(static_cast<SDL_Keycode>(0x0443), SDL_SCANCODE_E, KMOD_LALT | KMOD_LSHIFT);
    turn();
    EXPECT_TRUE(overlay_.called("toggle 1"));
}

TEST_F(EventLoopTest, HotkeySpecAndDefaults) {
    EventLoopOptions o;
    // Actions the text does not name keep the binding from the second argument.
    o.hotkeys = parse_hotkeys("stats=Ctrl+1;quality=Home", default_hotkeys());
    make_loop(o);
    push_key(SDLK_F1, SDL_SCANCODE_F1);  // stats moved away from F1
    push_key(SDLK_1, SDL_SCANCODE_1, KMOD_LCTRL);
    push_key(SDLK_m, SDL_SCANCODE_M, KMOD_LALT | KMOD_LSHIFT);  // mute keeps its default
    push_key(SDLK_HOME, SDL_SCANCODE_HOME);
    // The picker is modal now: the overlay sees the next key first and takes it.
    push_key(SDLK_F11, SDL_SCANCODE_F11);
    turn();
    // All five keys are handled in one turn, in order. F1 leaves no entry, Ctrl+1 gives "toggle
    // 0", Alt+Shift+M "muted 0", Home "toggle 2", and F11 ends at the picker as a plain event, so
    // full screen stays off.
    EXPECT_EQ(overlay_.calls, (std::vector<std::string>{"toggle 0", "muted 0", "toggle 2",
                                                        "event " + std::to_string(SDL_KEYDOWN)}));
    EXPECT_FALSE(fullscreen());
    EXPECT_TRUE(overlay_.stats);
    EXPECT_TRUE(overlay_.quality);
}

TEST_F(EventLoopTest, OverlayCommands) {
    char dir_template[] = "/tmp/tw-evloop-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // The scale command writes the settings file, so the settings path is moved into the temporary
    // directory first.
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    EventLoopOptions o;
    o.video_scale = 0;
    make_loop(o);
    overlay_.commands = {OverlayCommand::NextScale, OverlayCommand::Fullscreen};
    turn();
    // From scale 0 the command steps to 1, tells the overlay and stores the choice under its name,
    // "fill".
    EXPECT_EQ(loop_->video_scale(), 1);
    EXPECT_TRUE(overlay_.called("scale 1"));
    EXPECT_EQ(load_video_scale(settings_path()), "fill");
    turn();
    EXPECT_TRUE(fullscreen());

    overlay_.commands = {OverlayCommand::MouseCapture};
    turn();
    EXPECT_TRUE(relative());
    overlay_.commands = {OverlayCommand::Mute};
    turn();
    EXPECT_TRUE(overlay_.called("muted 0"));

    EXPECT_FALSE(loop_->quit());
    overlay_.commands = {OverlayCommand::EndSession};
    turn();
    EXPECT_TRUE(loop_->quit());
    // Tells an end chosen in the overlay from a closed window, which sets quit() alone.
    EXPECT_TRUE(loop_->ended_from_menu());
    std::filesystem::remove_all(dir);
}

TEST_F(EventLoopTest, QuitResizeAndStopSignal) {
    test::LogCapture logs;
    // Runs without an overlay, so the loop's handling of a null pointer is covered as well.
    make_loop({}, false);
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = SDL_GetWindowID(window_);
    e.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    e.window.data1 = 800;
    e.window.data2 = 600;
    SDL_PushEvent(&e);
    turn();
    EXPECT_EQ(logs.matching("Window resized to 800x600").size(), 1u);
    EXPECT_FALSE(loop_->quit());

    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    // A quit event only sets quit(); the turn itself still returns true.
    turn();
    EXPECT_TRUE(loop_->quit());
    EXPECT_FALSE(loop_->ended_from_menu());

    stop_ = true;
    // Calls the loop directly, because the fixture's turn() expects true and the shutdown flag
    // makes it false.
    EXPECT_FALSE(loop_->turn());
    EXPECT_EQ(logs.matching("Shutdown signal received — ending session").size(), 1u);
}

TEST_F(EventLoopTest, RunEndsAtOnceWhenTheLauncherIsNotRunning) {
    make_loop();
    loop_->run();  // a Launcher that never connected does not run
    EXPECT_FALSE(loop_->quit());
}

TEST_F(EventLoopTest, WindowProcedureIsSubclassedAndRestored) {
    ASSERT_TRUE(subclass_session_window(window_, launcher_));
    EXPECT_NE(win::get_window_property(window_, kSessionWindowProperty), nullptr);
    EXPECT_NE(win::window_proc(window_), nullptr);
    push_key(SDLK_a, SDL_SCANCODE_A);  // passes through to the default procedure
    // Restoring must clear both the window property and the procedure.
    restore_session_window(window_);
    EXPECT_EQ(win::get_window_property(window_, kSessionWindowProperty), nullptr);
    EXPECT_EQ(win::window_proc(window_), nullptr);
}

TEST(SessionWindow, FeedHudFeedsAVisibleOverlayAndAlwaysRenders) {
    Launcher launcher;
    AccountStatus account;
    FakeOverlay overlay;
    const auto feed = make_feed_hud(&overlay, launcher, account);
    feed();
    // With no panel visible the figures are not passed on, yet render() is still called.
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"render"}));

    overlay.calls.clear();
    overlay.stats = true;
    feed();  // no account figures yet
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"info H.264", "decoded 0", "render"}));

    overlay.calls.clear();
    ActiveSession session;
    session.ok = true;
    session.duration_sec = 61;
    session.cost_cents = 25;
    session.server_hostname = "rig-3";
    UserProfile profile;
    profile.ok = true;
    profile.balance_cents = 900;
    account.apply(session, profile);
    feed();
    // The figures come as elapsed seconds, balance and spent: 61 from the session, 900 from the
    // profile, 25 from the session again.
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"info H.264", "decoded 0", "account 61 900 25 rig-3", "render"}));
    EXPECT_EQ(codec_label(1), std::string("HEVC"));
    EXPECT_EQ(codec_label(2), std::string("AV1"));
    make_feed_hud(nullptr, launcher, account)();  // no overlay: nothing to do
}

TEST(SessionWindow, BitrateRequestIsStoredAndLogged) {
    test::LogCapture logs;
    Launcher launcher;
    request_bitrate(launcher, 12000);
    EXPECT_EQ(launcher.current_bitrate_kbps(), 12000);
    EXPECT_EQ(logs.matching("Overlay: requested bitrate 12000 kbps").size(), 1u);
}

TEST(SessionWindow, IconIsOpaqueInTheMiddleAndClearAtTheCorner) {
    const std::uint8_t* px = window_icon_pixels();
    EXPECT_EQ(px[3], 0);  // corner
    // Four bytes per pixel with alpha last: this is the alpha of column 32 in row 32, as px[3] is
    // that of the first pixel.
    EXPECT_EQ(px[(32 * kWindowIconSize + 32) * 4 + 3], 0xff);
}

TEST(HotkeyCode, LettersAndDigitsByPosition) {
    SDL_Keysym k{};
    k.scancode = SDL_SCANCODE_Q;
    // The layout says 'a', but the key sits where Q is, so the code is 'q'.
    k.sym = 'a';  // AZERTY
    EXPECT_EQ(hotkey_code(k), static_cast<std::uint32_t>('q'));
    k.scancode = SDL_SCANCODE_0;
    k.sym = 0xe0;
    EXPECT_EQ(hotkey_code(k), static_cast<std::uint32_t>('0'));
    // Neither a letter nor a digit position, so the keycode is used unchanged.
    k.scancode = SDL_SCANCODE_F5;
    k.sym = SDLK_F5;
    EXPECT_EQ(hotkey_code(k), static_cast<std::uint32_t>(SDLK_F5));
}

}  // namespace
}  // namespace tw
