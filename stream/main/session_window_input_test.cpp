// The player's input through the session window on a real X server (Xvfb):
// SDL events pushed into the window reach the raw input capture through the
// subclassed window procedure and leave at once; the event loop's mouse
// bookkeeping, the overlay's panels and the client cursor decide what the
// agent simulator's input receiver gets.
#include <SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include "common/hud_snapshot.h"
#include "main/session_event_loop.h"
#include "main/session_window.h"
#include "media/client_cursor.h"
#include "media/cursor_datagram_path.h"
#include "platform/clock/clock.h"
#include "session/launcher.h"
#include "session/launcher_input.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/cursor_sender.h"
#include "sim/agent/input_receiver.h"
#include "testing/launcher_test_support.h"
#include "testing/log_capture_for_test.h"
#include "transport/decryption.h"

namespace tw {
namespace gpu {
class Device;
}
namespace {

using namespace std::chrono_literals;
using sim::ReceivedInput;

// The overlay's panel rules that matter here: the menu is modal and takes
// the SDL events while it is open.
class MenuOverlay : public SessionOverlay {
public:
    bool menu = false;
    bool visible() const override { return menu; }
    bool modal() const override { return menu; }
    void set_hotkeys(const Hotkeys&) override {}
    void set_scale_mode(std::uint8_t) override {}
    void set_target_fps(int) override {}
    void set_hud_transparency(int) override {}
    void on_hud_transparency(std::function<void(int)>) override {}
    void on_bitrate_request(std::function<void(int)>) override {}
    void set_window_state(bool, bool) override {}
    bool handle_event(const SDL_Event&) override { return true; }
    OverlayCommand take_command() override { return OverlayCommand::None; }
    bool close_panels() override {
        const bool was = menu;
        menu = false;
        return was;
    }
    void toggle(int panel) override {
        if (panel == kPanelMenu) menu = !menu;
    }
    void set_muted(bool) override {}
    // The overlay's drawing side (not used here); written without `override`
    // so the fake fits the interface with and without these members.
    virtual void attach(SDL_Window*, gpu::Device*, std::uint64_t) {}
    virtual void set_session_info(const HudSnapshot&, const std::string&) {}
    virtual void set_decoded_count(std::uint64_t) {}
    void set_account_info(std::int32_t, std::int64_t, std::int64_t, const std::string&) override {}
    void render() override {}
    void detach() override {}
};

std::array<std::uint8_t, 32> key_of(std::uint8_t base) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(base + i * 5);
    return k;
}

class SessionWindowInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TW_DIRECT_CONTROL");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
        ASSERT_STREQ(SDL_GetCurrentVideoDriver(), "x11") << "run under xvfb-run";
        window_ = SDL_CreateWindow("session", 0, 0, 640, 360, SDL_WINDOW_SHOWN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        SDL_SetWindowInputFocus(window_);
        for (int i = 0; i < 1000 && !(SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS); ++i) {
            pump();
            SDL_Delay(10);
        }
        ASSERT_TRUE(SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) << "the window never got the focus";
        SDL_SetRelativeMouseMode(SDL_FALSE);
        receiver_ = std::make_unique<sim::InputReceiver>(input_key_);
        ASSERT_TRUE(receiver_->start());
    }
    void TearDown() override {
        loop_.reset();
        if (cursor_) cursor_->finish();
        cursor_.reset();
        if (launcher_) {
            restore_session_window(window_);
            launcher_->shutdown();
            launcher_.reset();
        }
        if (receiver_) receiver_->stop();
        if (agent_) agent_->stop();
        if (window_ != nullptr) SDL_DestroyWindow(window_);
        SDL_Quit();
    }

    void connect(std::uint32_t caps, const std::function<void(LauncherInput&)>& seams = {}) {
        sim::AgentControlOptions o;
        o.input_key.assign(input_key_.begin(), input_key_.end());
        o.video_key.assign(video_key_.begin(), video_key_.end());
        o.caps = caps;
        agent_ = std::make_unique<sim::AgentControl>(o);
        ASSERT_TRUE(agent_->start());
        launcher_ = std::make_unique<Launcher>();
        launcher_->set_handshake_settings(test::scaled_settings(0.5));
        launcher_->install_input_pipeline();
        if (seams) seams(*launcher_->input_pipeline());
        ConnectionParams p = test::agent_params(agent_->port());
        p.input_port = receiver_->port();
        ASSERT_TRUE(launcher_->connect(p, window_));
        ASSERT_TRUE(subclass_session_window(window_, *launcher_));
    }
    void make_loop(ClientCursor* cursor) {
        EventLoopOptions options;
        options.stop_requested = [] { return false; };
        loop_ = std::make_unique<SessionEventLoop>(*launcher_, window_, &overlay_, cursor, options);
    }

    static void pump() {
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void push(SDL_Event e) {
        e.common.timestamp = SDL_GetTicks();
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
    void key(SDL_Scancode sc, bool down, Uint16 mod = KMOD_NONE) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = SDL_GetWindowID(window_);
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = sc;
        e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
        e.key.keysym.mod = mod;
        push(e);
    }
    void button(bool down, int x = 100, int y = 100) {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.windowID = SDL_GetWindowID(window_);
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = x;
        e.button.y = y;
        push(e);
    }
    void motion(int x, int y, int xrel, int yrel) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(window_);
        e.motion.x = x;
        e.motion.y = y;
        e.motion.xrel = xrel;
        e.motion.yrel = yrel;
        push(e);
    }
    void turn() { ASSERT_TRUE(loop_->turn()); }

    std::vector<ReceivedInput> of_type(std::uint8_t type) const {
        std::vector<ReceivedInput> out;
        for (const auto& r : receiver_->events())
            if (r.type == type) out.push_back(r);
        return out;
    }
    bool wait_type(std::uint8_t type, std::size_t n) const {
        return test::eventually([&] { return of_type(type).size() >= n; }, 30s);
    }
    // Everything but the link statistics, which go out every 100 ms.
    std::size_t input_count() const {
        std::size_t n = 0;
        for (const auto& r : receiver_->events()) n += r.type != 8 ? 1 : 0;
        return n;
    }
    static bool relative() { return SDL_GetRelativeMouseMode() == SDL_TRUE; }

    test::LogCapture logs_;
    std::array<std::uint8_t, 32> input_key_ = key_of(0x31);
    std::array<std::uint8_t, 32> video_key_ = key_of(0x71);
    SDL_Window* window_ = nullptr;
    MenuOverlay overlay_;
    std::unique_ptr<sim::InputReceiver> receiver_;
    std::unique_ptr<sim::AgentControl> agent_;
    // The cursor feed a test hands the launcher: read by the cursor's finish
    // and the launcher's shutdown in TearDown, so it outlives the test body.
    CursorFeed cursor_feed_;
    std::unique_ptr<Launcher> launcher_;
    std::unique_ptr<ClientCursor> cursor_;
    std::unique_ptr<SessionEventLoop> loop_;
};

TEST_F(SessionWindowInputTest, RawInputLeavesAtOnceAndTheMenuHoldsItBack) {
    connect(0);
    make_loop(nullptr);
    button(true);  // the click that captures the mouse
    turn();
    ASSERT_TRUE(relative()) << "a click captures the mouse";
    EXPECT_TRUE(launcher_->raw_input()->emit_mouse());

    // Straight from the window procedure, without another turn of the loop.
    key(SDL_SCANCODE_A, true);
    ASSERT_TRUE(wait_type(3, 2)) << "the key press reached the agent before the next turn";
    EXPECT_EQ(of_type(3).back().virtual_key, 'A');
    motion(100, 100, 4, -6);
    ASSERT_TRUE(wait_type(0, 1));
    EXPECT_EQ(of_type(0).back().dx, 4);
    EXPECT_EQ(of_type(0).back().dy, -6);
    EXPECT_EQ(of_type(0).back().buttons, input_buttons::kLeft) << "the capturing click is held";
    EXPECT_EQ(launcher_->held_buttons(), input_buttons::kLeft);

    // The menu opens over a held button and a held key.
    overlay_.toggle(kPanelMenu);
    turn();
    EXPECT_FALSE(relative()) << "the menu gets the pointer";
    const std::size_t before = input_count();
    key(SDL_SCANCODE_E, true);
    motion(120, 100, 20, 0);
    turn();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(input_count(), before) << "nothing meant for the menu reaches the agent";
    key(SDL_SCANCODE_A, false);
    button(false);
    turn();
    ASSERT_TRUE(wait_type(4, 2)) << "the key release passes";
    ASSERT_TRUE(wait_type(1, 4)) << "the button release passes";
    EXPECT_EQ(of_type(1).back().buttons, 0);
    EXPECT_EQ(launcher_->held_buttons(), 0);
    for (const auto& r : of_type(3)) EXPECT_EQ(r.virtual_key, 'A') << "the menu's key press stayed here";

    // Closing the menu gives the mouse back to the game.
    overlay_.close_panels();
    turn();
    EXPECT_TRUE(relative());
    key(SDL_SCANCODE_D, true);
    ASSERT_TRUE(wait_type(3, 4));
    EXPECT_EQ(of_type(3).back().virtual_key, 'D');
}

TEST_F(SessionWindowInputTest, ReleasingTheMouseToTheDesktopTellsTheAgentEveryButtonIsUp) {
    connect(0);
    make_loop(nullptr);
    button(true);
    turn();
    ASSERT_TRUE(relative());
    turn();
    ASSERT_TRUE(wait_type(1, 2));
    EXPECT_EQ(launcher_->held_buttons(), input_buttons::kLeft);
    const std::size_t before = of_type(1).size();
    key(SDL_SCANCODE_ESCAPE, true, KMOD_LSHIFT);  // Shift+Escape
    turn();
    EXPECT_FALSE(relative());
    EXPECT_TRUE(logs_.has("Session: mouse released to the desktop"));
    ASSERT_TRUE(wait_type(1, before + 2));
    EXPECT_EQ(of_type(1).back().buttons, 0) << "all buttons up";
    EXPECT_EQ(launcher_->held_buttons(), 0);
    EXPECT_FALSE(launcher_->raw_input()->emit_mouse()) << "no mouse records while released";
}

sim::SimCursorImage arrow(std::uint16_t size) {
    sim::SimCursorImage img;
    img.width = size;
    img.height = size;
    img.hot_x = 0;
    img.hot_y = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            img.rgba.insert(img.rgba.end(), {0x10, 0xD0, static_cast<std::uint8_t>(y * 8),
                                             static_cast<std::uint8_t>(x <= y ? 255 : 0)});
    return img;
}

TEST_F(SessionWindowInputTest, TheClientCursorDrawsTheHostsShapeAndSendsAbsolutePointerEvents) {
    CursorFeed& feed = cursor_feed_;
    CursorDatagramPath path(feed);
    auto d = make_decryption();
    ASSERT_TRUE(d->set_key(video_key_.data(), video_key_.size()));
    path.set_decryption(std::move(d));
    // The picture (1280x720) fills the 640x360 window.
    const CursorRenderLayout layout{640, 360, 1280, 720, 0, 0, 0, 1280, 720, 0, 0, 640, 360};
    connect(ClientCursor::kCapClientCursor, [&](LauncherInput& in) {
        in.cursor_feed = [&feed] { return &feed; };
        in.render_layout = [layout](CursorRenderLayout& out) {
            out = layout;
            return true;
        };
    });
    cursor_ = std::make_unique<ClientCursor>(launcher_->cursor_host(), window_, true);
    ASSERT_TRUE(cursor_->enabled());
    make_loop(cursor_.get());

    sim::CursorSender agent(video_key_);
    const auto img = arrow(16);
    for (const auto& dg : agent.shape_datagrams(img)) path.on_datagram(dg.data(), dg.size());
    // The agent sends the pointer's state again and again; one state alone goes
    // stale after a few seconds, which a slow machine can take between two steps.
    const auto step = [&] {
        const auto state = agent.state_datagram(true, sim::cursor_image_id(img), 640, 360, 1280, 720);
        path.on_datagram(state.data(), state.size());
        turn();
    };

    ASSERT_TRUE(test::eventually([&] {
        step();
        return cursor_->mode() == ClientCursor::kAbsolute && cursor_->drawing();
    })) << "mode " << cursor_mode_name(cursor_->mode());
    EXPECT_NE(SDL_GetCursor(), SDL_GetDefaultCursor()) << "the host's shape is the window's cursor";

    // The X server may add pointer events of its own (the pointer entering the
    // window), so the events this test makes are looked for, not counted.
    const auto absolute_event = [&](std::uint16_t x, std::uint16_t y, std::uint8_t buttons) {
        return test::eventually([&] {
            for (const auto& r : of_type(9))
                if (r.x == x && r.y == y && r.buttons == buttons) return true;
            return false;
        }, 30s);
    };
    const auto absolute_events = [&] {
        std::string text;
        for (const auto& r : of_type(9))
            text += " (" + std::to_string(r.x) + "," + std::to_string(r.y) + " b" + std::to_string(r.buttons) + ")";
        return text;
    };

    // The event loop hands pointer events to the client cursor:
    // (320.5 / 640, 180.5 / 360) of the picture.
    motion(320, 180, 0, 0);
    step();
    ASSERT_TRUE(absolute_event(32819, 32859, 0)) << "absolute events:" << absolute_events();
    EXPECT_TRUE(of_type(0).empty()) << "no relative motion in absolute mode";
    button(true, 320, 180);
    step();
    ASSERT_TRUE(absolute_event(32819, 32859, input_buttons::kLeft)) << "absolute events:" << absolute_events();

    // The menu opens: the cursor releases the mouse, and the button goes up on the agent.
    overlay_.toggle(kPanelMenu);
    step();
    step();
    EXPECT_EQ(cursor_->mode(), ClientCursor::kReleased);
    ASSERT_TRUE(wait_type(1, 1)) << "the all-up record of the release";
    EXPECT_EQ(of_type(1).back().buttons, 0);
    EXPECT_EQ(launcher_->held_buttons(), 0);

    // One socket on loopback keeps the order: every absolute event between the
    // press and the release carries the held button, none a stale state.
    const auto events = receiver_->events();
    std::size_t press = events.size();
    for (std::size_t i = 0; i < events.size() && press == events.size(); ++i)
        if (events[i].type == 9 && events[i].buttons == input_buttons::kLeft) press = i;
    bool released = false;
    for (std::size_t i = press; i < events.size() && !released; ++i) {
        if (events[i].type == 1) {
            released = true;
        } else if (events[i].type == 9) {
            EXPECT_EQ(events[i].buttons, input_buttons::kLeft) << "event " << i << "; absolute events:" << absolute_events();
        }
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(receiver_->rejected(), 0u);
}

}  // namespace
}  // namespace tw
