/*
 * Tests the gate first alone, with hand-made records, and then inside the client's input path with
 * a simulated agent at the far end. The path tests push SDL events, wait until the receiver has
 * counted the expected records, and only then read them, because datagrams arrive on other
 * threads. Key, button and wheel records are expected twice and relative moves once, so the
 * expected totals are larger than the number of events. Time comes from a manual clock, which
 * makes the timestamps exact.
 */
#include "session/input_gate.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include <optional>
#include <thread>

#include "media/raw_input_win.h"
#include "platform/clock/clock.h"
#include "sim/agent/input_receiver.h"
#include "transport/input_sender.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(InputGate, PanelClosedPassesEverythingAndTracksTheButtons) {
    PanelOpenFlag panel;
    InputGate gate(&panel);
    auto move = make_mouse_move(3, 4, input_buttons::kLeft, 1);
    EXPECT_TRUE(gate.pass(move));
    EXPECT_EQ(move, make_mouse_move(3, 4, input_buttons::kLeft, 1)) << "sent unchanged";
    EXPECT_EQ(gate.held_buttons(), input_buttons::kLeft);
    // These records carry no buttons, so the gate must not take a button state from them;
    // otherwise a wheel turn could make it forget that left is held. The loop copies each one
    // because pass may modify its argument.
    for (auto e : {make_mouse_wheel(120, 1), make_key(true, 0x41, 0x1E, 0, 1), make_cursor_feedback(true, 0, 1)}) {
        EXPECT_TRUE(gate.pass(e));
    }
    EXPECT_EQ(gate.held_buttons(), input_buttons::kLeft) << "only pointer records carry buttons";
    auto pointer = make_pointer_absolute(1, 1, input_buttons::kRight, 1);
    EXPECT_TRUE(gate.pass(pointer));
    EXPECT_EQ(gate.held_buttons(), input_buttons::kRight);
}

TEST(InputGate, PanelOpenLetsOnlyReleasesThrough) {
    struct Case {
        const char* name;
        std::uint8_t held_before;
        InputEvent event;
        bool passes;
        std::uint8_t buttons_sent;  // when it passes and carries buttons
        std::uint8_t held_after;
    };
    const std::uint8_t L = input_buttons::kLeft, R = input_buttons::kRight, M = input_buttons::kMiddle;
    // In the third row left is held and the record says only right. The two have no button in
    // common, so the release of left passes with a buttons byte of 0 and the press of right is
    // lost.
    const Case cases[] = {
        {"new press of the left button", 0, make_mouse_buttons(L, 1), false, 0, 0},
        {"release of a held left button", L, make_mouse_buttons(0, 1), true, 0, 0},
        {"release of left while pressing right", L, make_mouse_buttons(R, 1), true, 0, 0},
        {"release of one of two held", L | R, make_mouse_buttons(L | M, 1), true, L, L},
        {"no change", L, make_mouse_buttons(L, 1), false, 0, L},
        {"pointer releasing the held button", M, make_pointer_absolute(9, 9, 0, 1), true, 0, 0},
        {"pointer pressing a button", 0, make_pointer_absolute(9, 9, L, 1), false, 0, 0},
        {"relative move", L, make_mouse_move(1, 1, L, 1), false, 0, L},
        {"wheel", 0, make_mouse_wheel(-120, 1), false, 0, 0},
        {"key down", 0, make_key(true, 0x41, 0x1E, 0, 1), false, 0, 0},
        {"key up", 0, make_key(false, 0x41, 0x1E, 0, 1), true, 0, 0},
        {"keyframe request", 0, make_input_event(InputEventType::KeyframeRequest, 1), false, 0, 0},
        {"link statistics", 0, make_input_event(InputEventType::LinkStats, 1), false, 0, 0},
        {"cursor feedback", 0, make_cursor_feedback(true, 3, 1), false, 0, 0},
        {"unknown type", 0, make_input_event(static_cast<InputEventType>(42), 1), false, 0, 0},
    };
    for (const auto& c : cases) {
        PanelOpenFlag panel;
        InputGate gate(&panel);
        // The gate learns the held buttons from a record that passes while the panel is closed.
        // Opening the panel first would drop this record and leave nothing held.
        auto prime = make_mouse_buttons(c.held_before, 0);
        ASSERT_TRUE(gate.pass(prime));
        panel.set(true);
        auto e = c.event;
        EXPECT_EQ(gate.pass(e), c.passes) << c.name;
        // For records without buttons, such as a key up, buttons_sent means nothing and is not
        // compared.
        if (c.passes && input_event_has_buttons(e.type())) {
            EXPECT_EQ(e.buttons(), c.buttons_sent) << c.name;
        }
        EXPECT_EQ(gate.held_buttons(), c.held_after) << c.name;
    }
}

TEST(InputGate, BatchesAreFilteredInPlaceInOrder) {
    PanelOpenFlag panel;
    InputGate gate(&panel);
    std::vector<InputEvent> batch = {make_mouse_buttons(input_buttons::kLeft, 1)};
    gate.filter(batch);
    ASSERT_EQ(batch.size(), 1u);
    panel.set(true);
    // The timestamps 2 to 6 serve as names for the records. Only the key up (3) and the button
    // release (5) may survive, in that order.
    batch = {make_mouse_move(1, 0, input_buttons::kLeft, 2), make_key(false, 0x42, 0x30, 0, 3),
             make_mouse_wheel(120, 4), make_mouse_buttons(0, 5), make_key(true, 0x43, 0x2E, 0, 6)};
    gate.filter(batch);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].time_us(), 3u);
    EXPECT_EQ(batch[1].time_us(), 5u);
    EXPECT_EQ(gate.held_buttons(), 0);

    // The panel is still open and no button is held, so there is nothing to release and the batch
    // must shrink to empty.
    std::vector<InputEvent> dropped_all = {make_mouse_move(1, 1, 0, 1), make_mouse_wheel(1, 1)};
    gate.filter(dropped_all);
    EXPECT_TRUE(dropped_all.empty());
}

TEST(InputGate, ForgettingTheButtonsClearsTheHeldState) {
    // Without a panel state the gate counts the panel as closed, so the press passes and is
    // remembered.
    InputGate gate;
    auto press = make_mouse_buttons(input_buttons::kLeft | input_buttons::kMiddle, 1);
    ASSERT_TRUE(gate.pass(press));
    gate.forget_buttons();
    EXPECT_EQ(gate.held_buttons(), 0);
}

// The whole input path on the client: SDL events pushed into an offscreen
// window, the raw input capture, the gate, the input sender on its own UDP
// socket, and the agent simulator's receiver opening every datagram.
class InputPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manual clock is installed before the sender and the capture exist, so their
        // timestamps can be predicted.
        scope_.emplace(clock_);
        // Must produce the same 32 bytes as the initialiser of receiver_, or the receiver could
        // not open the datagrams.
        for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(0x30 + i);
        ASSERT_TRUE(receiver_.start());
        io_thread_ = std::thread([this] { io_.run(); });
        // The sender exists, is connected and has its key before the message handler is installed,
        // because the handler uses it without a check.
        sender_ = std::make_unique<InputSender>(io_);
        ASSERT_TRUE(sender_->connect("127.0.0.1", receiver_.port()));
        sender_->set_key(key_.data(), key_.size());

        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window_ = SDL_CreateWindow("input path", 0, 0, 640, 480, SDL_WINDOW_SHOWN);
        ASSERT_NE(window_, nullptr);
        // What the session window's procedure does: parse, then forward at once.
        rawinput::set_message_handler(window_, [this](rawinput::Handle h) {
            capture_.handle_raw_input(h);
            auto events = capture_.take_events();
            // Emptiness is tested twice: one raw message may yield no event, and the gate may then
            // remove those it did yield.
            if (events.empty()) return;
            gate_.filter(events);
            if (!events.empty()) sender_->send_events(events);
        });
        ASSERT_TRUE(capture_.start(window_));
    }
    void TearDown() override {
        // Input is shut off first: the handler refers to the fixture and its sender, so it must be
        // gone before the window and the sender are.
        capture_.stop();
        rawinput::set_message_handler(window_, nullptr);
        SDL_DestroyWindow(window_);
        SDL_Quit();
        // The sender was built on io_, so it goes while io_ is still alive. The join is needed
        // because destroying a joinable std::thread terminates the process.
        sender_.reset();
        work_.reset();
        io_.stop();
        io_thread_.join();
    }
    void push(SDL_Event e) {
        ASSERT_EQ(SDL_PushEvent(&e), 1);
        // Nothing in these tests polls the queue, so the event is thrown away here. The capture
        // must have seen it before this point.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void key(SDL_Scancode sc, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = SDL_GetWindowID(window_);
        e.key.keysym.scancode = sc;
        // Num Lock is on so that keypad 4 gives its digit code 0x64; without it Windows reports
        // the left arrow's 0x25.
        e.key.keysym.mod = KMOD_NUM;
        push(e);
    }
    void button(Uint8 b, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.windowID = SDL_GetWindowID(window_);
        e.button.button = b;
        push(e);
    }
    void motion(int dx, int dy) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(window_);
        e.motion.xrel = dx;
        e.motion.yrel = dy;
        push(e);
    }
    void wheel(int y) {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = SDL_GetWindowID(window_);
        e.wheel.y = y;
        // SDL reports the wheel both as whole and as fractional steps. Setting both keeps the
        // event consistent whichever one the capture reads.
        e.wheel.preciseY = static_cast<float>(y);
        push(e);
    }

    clock::ManualClock clock_{9'000'000};
    // Declared after the clock, so it is destroyed first and the scope never outlives the clock it
    // refers to.
    std::optional<clock::ManualClockScope> scope_;
    std::array<std::uint8_t, 32> key_{};
    sim::InputReceiver receiver_{[] {
        std::array<std::uint8_t, 32> k{};
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x30 + i);
        return k;
    }()};
    asio::io_context io_;
    // Keeps io_.run() from returning while there is no work queued, which could otherwise end the
    // I/O thread before the sender is even created.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread io_thread_;
    std::unique_ptr<InputSender> sender_;
    SDL_Window* window_ = nullptr;
    RawInputWin capture_;
    PanelOpenFlag panel_;
    InputGate gate_{&panel_};
};

TEST_F(InputPathTest, KeysReachTheAgentWithTheirWindowsCodes) {
    struct Case {
        const char* name;
        SDL_Scancode scancode;
        std::uint16_t vk;
        std::uint8_t scan;
        std::uint8_t flags_down;  // E0 in bit 1
    };
    // Left arrow and keypad 4 share scan code 0x4B and differ in the E0 flag, as do Enter and
    // keypad Enter with 0x1C. Losing the flag would turn one key into the other.
    const Case cases[] = {
        {"A", SDL_SCANCODE_A, 0x41, 0x1E, 0},
        {"Enter", SDL_SCANCODE_RETURN, 0x0D, 0x1C, 0},
        {"Keypad Enter", SDL_SCANCODE_KP_ENTER, 0x0D, 0x1C, 2},
        {"Right Ctrl", SDL_SCANCODE_RCTRL, 0x11, 0x1D, 2},
        {"Right Alt", SDL_SCANCODE_RALT, 0x12, 0x38, 2},
        {"Left arrow", SDL_SCANCODE_LEFT, 0x25, 0x4B, 2},
        {"Keypad 4", SDL_SCANCODE_KP_4, 0x64, 0x4B, 0},
        {"Delete", SDL_SCANCODE_DELETE, 0x2E, 0x53, 2},
        {"Escape", SDL_SCANCODE_ESCAPE, 0x1B, 0x01, 0},
        {"F11", SDL_SCANCODE_F11, 0x7A, 0x57, 0},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        // Moves the clock by one millisecond per key, so each pair of down and up has a timestamp
        // of its own.
        clock_.advance_us(1000);
        key(c.scancode, true);
        key(c.scancode, false);
        expected += 4;  // down twice, up twice
    }
    ASSERT_TRUE(receiver_.wait_for(expected, 3s)) << "got " << receiver_.count();
    const auto got = receiver_.events();
    EXPECT_EQ(receiver_.rejected(), 0u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Four records belong to a key: down, its copy, up, its copy. For the third key (i = 2)
        // they are records 8 to 11, stamped 9'003'000, with sequence 4 for down and 5 for up; a
        // copy keeps the number of its original.
        const auto& down = got[4 * i];
        const auto& up = got[4 * i + 2];
        EXPECT_EQ(down.type, 3) << c.name;
        EXPECT_EQ(up.type, 4) << c.name;
        for (const auto* r : {&down, &up}) {
            EXPECT_EQ(r->virtual_key, c.vk) << c.name;
            EXPECT_EQ(r->scan, c.scan) << c.name;
            EXPECT_EQ(r->time_us, 9'000'000u + 1000u * (i + 1)) << c.name;
        }
        EXPECT_EQ(down.key_flags, c.flags_down) << c.name;
        // A released E0 key carries 2 | 1 = 3, a released plain key just 1.
        EXPECT_EQ(up.key_flags, c.flags_down | 1) << c.name << ": break bit";
        EXPECT_EQ(down.sequence, 2 * i) << c.name;
        EXPECT_EQ(up.sequence, 2 * i + 1) << c.name;
        EXPECT_EQ(got[4 * i + 1].datagram, down.datagram) << c.name << ": the duplicate is identical";
    }
}

TEST_F(InputPathTest, MouseReachesTheAgentAndTheOpenPanelHoldsItBack) {
    motion(-12, 7);
    button(SDL_BUTTON_LEFT, true);
    wheel(-1);
    // One record for the move, two for the button and two for the wheel.
    ASSERT_TRUE(receiver_.wait_for(5, 3s));
    auto got = receiver_.events();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].type, 0);
    EXPECT_EQ(got[0].dx, -12);
    EXPECT_EQ(got[0].dy, 7);
    EXPECT_EQ(got[1].type, 1);
    EXPECT_EQ(got[1].buttons, 1);
    EXPECT_EQ(got[3].type, 2);
    // One wheel step is 120 units on Windows, and the sign gives the direction.
    EXPECT_EQ(got[3].wheel, -120);

    // A panel opens while the left button is held on the agent.
    panel_.set(true);
    // All five earlier records have arrived by now, so none of them can slip into the count that
    // starts here.
    receiver_.clear();
    motion(5, 5);
    wheel(1);
    key(SDL_SCANCODE_W, true);
    // Left stays down in this record, so nothing counts as released and it is dropped. The next
    // one says only right is down; masked with the held left button that gives 0, which is sent as
    // the release.
    button(SDL_BUTTON_RIGHT, true);  // a new press: held back
    button(SDL_BUTTON_LEFT, false);  // the release of the held button: passes
    key(SDL_SCANCODE_W, false);      // key releases pass
    ASSERT_TRUE(receiver_.wait_for(4, 3s));
    // The wait ends as soon as four records are in. The short sleep gives a record that wrongly
    // passed time to arrive, so the size check can catch it.
    std::this_thread::sleep_for(20ms);
    got = receiver_.events();
    ASSERT_EQ(got.size(), 4u) << "only the two releases, each twice";
    EXPECT_EQ(got[0].type, 1);
    EXPECT_EQ(got[0].buttons, 0) << "the right button's press is masked out";
    EXPECT_EQ(got[2].type, 4);
    EXPECT_EQ(got[2].virtual_key, 0x57);
    EXPECT_EQ(gate_.held_buttons(), 0);
}

}  // namespace
}  // namespace tw
