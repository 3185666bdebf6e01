// The raw input capture on an offscreen SDL window: SDL events pushed through
// SDL's queue, and crafted device packets injected through the input layer.
#include "media/raw_input_win.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/clock/clock.h"
#include "testing/input_test_log.h"

namespace tw {
namespace {

// Gives each test a window, a manual clock and a capture that is not yet started. Tests call start
// themselves, because some of them check what happens before it or when it fails.
class RawInputWinTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock scope comes first so that the record times read during a test come from
        // clock_. It is declared after clock_ and is therefore destroyed before it.
        scope_.emplace(clock_);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window_ = SDL_CreateWindow("capture", 0, 0, 640, 480, SDL_WINDOW_SHOWN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        // What the session window's procedure does with every raw input message.
        rawinput::set_message_handler(window_, [this](rawinput::Handle h) { capture_.handle_raw_input(h); });
    }
    // The handler captures this fixture, so the capture is stopped and the handler removed while
    // the window still exists.
    void TearDown() override {
        capture_.stop();
        rawinput::set_message_handler(window_, nullptr);
        SDL_DestroyWindow(window_);
        SDL_Quit();
    }

    // SDL_PushEvent returns 1 when the event was queued, 0 when it was filtered and a negative
    // value on error. A failed ASSERT here leaves only this helper, not the calling test.
    void push(SDL_Event e) {
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        // No test polls the queue, so it is emptied after each push and events do not pile up.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    // Sets only the relative deltas; the absolute position in the SDL event stays 0.
    void motion(int xrel, int yrel) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(window_);
        e.motion.xrel = xrel;
        e.motion.yrel = yrel;
        push(e);
    }
    void button(Uint8 b, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.windowID = SDL_GetWindowID(window_);
        e.button.button = b;
        push(e);
    }
    void key(SDL_Scancode sc, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = SDL_GetWindowID(window_);
        e.key.keysym.scancode = sc;
        push(e);
    }
    // Bypasses SDL events, so one packet can combine motion, button and wheel, or use absolute
    // coordinates. button_data is signed here so that tests can pass negative wheel steps; the
    // cast keeps the bits. The size covers a whole mouse packet and passes the length check.
    void inject_mouse(std::uint16_t flags, std::uint16_t button_flags, std::int16_t button_data, int x, int y) {
        rawinput::Packet p;
        p.header.type = rawinput::kTypeMouse;
        p.header.size = sizeof(rawinput::PacketHeader) + sizeof(rawinput::MousePacket);
        p.data.mouse.flags = flags;
        p.data.mouse.button_flags = button_flags;
        p.data.mouse.button_data = static_cast<std::uint16_t>(button_data);
        p.data.mouse.last_x = x;
        p.data.mouse.last_y = y;
        rawinput::testing::inject_packet(window_, p);
    }

    // Seven seconds in microseconds, the time expected in records made before the clock is
    // advanced.
    clock::ManualClock clock_{7'000'000};
    std::optional<clock::ManualClockScope> scope_;
    SDL_Window* window_ = nullptr;
    RawInputWin capture_;
};

// Checks the gate from both sides: input before start, input after stop, and then a packet that
// does reach the stopped capture.
TEST_F(RawInputWinTest, NothingIsRecordedBeforeStartOrAfterStop) {
    motion(3, 3);
    key(SDL_SCANCODE_A, true);
    EXPECT_TRUE(capture_.take_events().empty());
    ASSERT_TRUE(capture_.start(window_));
    capture_.stop();
    motion(3, 3);
    // Even a packet delivered to a stopped capture makes nothing.
    const rawinput::DeviceRegistration mouse[] = {
        {rawinput::kUsagePageGenericDesktop, rawinput::kUsageMouse, 0, window_}};
    // stop has removed the mouse registration. Restoring it directly, without start, leaves
    // started() false, so the gate alone must reject the packet.
    ASSERT_TRUE(rawinput::register_devices(mouse, 1));
    inject_mouse(rawinput::kMoveRelative, rawinput::kLeftDown, 0, 1, 1);
    EXPECT_TRUE(capture_.take_events().empty());
}

// A null window fails before any registration. The second stop must be silent, hence exactly one
// "stopped" line.
TEST_F(RawInputWinTest, StartAndStopLogAndRefuseANullWindow) {
    testing::InputLogCapture log;
    EXPECT_FALSE(capture_.start(nullptr));
    EXPECT_TRUE(log->has("RawInputWin: null HWND"));
    EXPECT_EQ(capture_.name(), "RawInputWin");
    ASSERT_TRUE(capture_.start(window_));
    EXPECT_TRUE(log->has("RawInputWin: registered mouse + keyboard raw input"));
    EXPECT_TRUE(log->has("RawInputWin: started input capture"));
    capture_.stop();
    capture_.stop();
    EXPECT_EQ(log->count("RawInputWin: stopped"), 1);
}

// The injected error 5 must come back through last_error into the log text, and started() must
// stay false after the refusal.
TEST_F(RawInputWinTest, ARefusedRegistrationFailsTheStart) {
    testing::InputLogCapture log;
    rawinput::testing::fail_next_registration(5);
    EXPECT_FALSE(capture_.start(window_));
    EXPECT_FALSE(capture_.started());
    EXPECT_TRUE(log->has("RawInputWin: RegisterRawInputDevices failed (err=5)"));
}

// Four input events give four records in the order they were pushed, with types 0 for a move, 1
// for buttons, 3 for key down and 4 for key up. Type 2, the wheel, is covered in the tests below.
TEST_F(RawInputWinTest, RecordsCarrySequenceTimeAndPayload) {
    ASSERT_TRUE(capture_.start(window_));
    // Both deltas lie outside the 16-bit range, so they must arrive as 32767 and -32768 and not
    // wrap around.
    motion(40000, -40000);
    // The move keeps time 7'000'000, while the button record made afterwards carries 7'000'250.
    clock_.advance_us(250);
    button(SDL_BUTTON_RIGHT, true);
    key(SDL_SCANCODE_RCTRL, true);
    key(SDL_SCANCODE_RCTRL, false);
    const auto events = capture_.take_events();
    ASSERT_EQ(events.size(), 4u);

    EXPECT_EQ(events[0].type(), 0);
    EXPECT_EQ(events[0].i16(12), 32767);
    EXPECT_EQ(events[0].i16(14), -32768);
    EXPECT_EQ(events[0].buttons(), 0);
    EXPECT_EQ(events[0].time_us(), 7'000'000u);

    EXPECT_EQ(events[1].type(), 1);
    EXPECT_EQ(events[1].buttons(), input_buttons::kRight);
    EXPECT_EQ(events[1].time_us(), 7'000'250u);

    // Right Ctrl: VK_CONTROL, make code 0x1D, E0 in the flags byte.
    EXPECT_EQ(events[2].type(), 3);
    EXPECT_EQ(events[2].u16(12), 0x11);
    EXPECT_EQ(events[2].bytes[14], 0x1D);
    EXPECT_EQ(events[2].bytes[15], 0x02);
    EXPECT_EQ(events[3].type(), 4);
    EXPECT_EQ(events[3].u16(12), 0x11);
    EXPECT_EQ(events[3].bytes[14], 0x1D);
    EXPECT_EQ(events[3].bytes[15], 0x03);  // break and E0

    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].version(), 1);
        EXPECT_EQ(events[i].sequence(), i) << "numbered from 0 after start";
        // Bytes 17 to 27 must stay zero for moves, buttons and keys alike.
        for (std::size_t b = 17; b < 28; ++b) EXPECT_EQ(events[i].bytes[b], 0) << "unused payload byte " << b;
    }
    EXPECT_TRUE(capture_.take_events().empty()) << "a second take returns nothing";
}

// The button record comes first, so the move that follows already carries the pressed button. The
// wheel record carries no buttons even though left is down, and its step sits at offset 14 with
// offset 12 left at 0.
TEST_F(RawInputWinTest, OnePacketGivesButtonsThenMoveThenWheel) {
    ASSERT_TRUE(capture_.start(window_));
    inject_mouse(rawinput::kMoveRelative, rawinput::kLeftDown | rawinput::kWheel, 120, 4, -2);
    const auto events = capture_.take_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type(), 1);
    EXPECT_EQ(events[0].buttons(), input_buttons::kLeft);
    EXPECT_EQ(events[1].type(), 0);
    EXPECT_EQ(events[1].i16(12), 4);
    EXPECT_EQ(events[1].i16(14), -2);
    EXPECT_EQ(events[1].buttons(), input_buttons::kLeft);
    EXPECT_EQ(events[2].type(), 2);
    EXPECT_EQ(events[2].i16(14), 120);
    EXPECT_EQ(events[2].u16(12), 0);
    EXPECT_EQ(events[2].buttons(), 0);
}

// The coordinates 30000, 30000 must not turn into a huge delta, yet the rest of the packet counts.
// The step -240 travels as the unsigned value 65296 and must read back as -240.
TEST_F(RawInputWinTest, AbsoluteMotionMakesNoMoveButKeepsButtonsAndWheel) {
    ASSERT_TRUE(capture_.start(window_));
    inject_mouse(rawinput::kMoveAbsolute, rawinput::kMiddleDown | rawinput::kWheel, -240, 30000, 30000);
    const auto events = capture_.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type(), 1);
    EXPECT_EQ(events[0].buttons(), input_buttons::kMiddle);
    EXPECT_EQ(events[1].type(), 2);
    EXPECT_EQ(events[1].i16(14), -240);
}

// The press with emit_mouse off sets left in both buttons() and held_mask(), so the effective
// state stays 0 and equals the last one sent. Once the mode is on, the motion yields only a move
// with no buttons. The release clears both fields, the effective state is still 0, and no button
// record appears.
TEST_F(RawInputWinTest, ButtonsPressedOutsideRelativeModeAreHeldBack) {
    ASSERT_TRUE(capture_.start(window_));
    capture_.set_emit_mouse(false);
    button(SDL_BUTTON_LEFT, true);
    motion(5, 5);
    EXPECT_TRUE(capture_.take_events().empty());
    EXPECT_EQ(capture_.held_mask(), input_buttons::kLeft);
    EXPECT_EQ(capture_.buttons(), input_buttons::kLeft);

    capture_.set_emit_mouse(true);
    motion(2, 1);
    button(SDL_BUTTON_LEFT, false);
    const auto events = capture_.take_events();
    ASSERT_EQ(events.size(), 1u) << "the release of a held-back button is not sent";
    EXPECT_EQ(events[0].type(), 0);
    EXPECT_EQ(events[0].buttons(), 0);
    EXPECT_EQ(capture_.held_mask(), 0);
    EXPECT_EQ(capture_.buttons(), 0);
}

// With emit_mouse off, a key still makes its record: virtual key 0x20 and make code 0x39 for the
// space bar.
TEST_F(RawInputWinTest, KeysDoNotDependOnMouseMode) {
    ASSERT_TRUE(capture_.start(window_));
    capture_.set_emit_mouse(false);
    key(SDL_SCANCODE_SPACE, true);
    const auto events = capture_.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type(), 3);
    EXPECT_EQ(events[0].u16(12), 0x20);
    EXPECT_EQ(events[0].bytes[14], 0x39);
}

// Sends a truncated mouse packet, one of size zero and one of a type that is neither mouse nor
// keyboard. The left-down flag is set before the first and p is reused, so buttons() is checked as
// well: a packet rejected only after its flags were applied would show there.
TEST_F(RawInputWinTest, MalformedPacketsAreDropped) {
    ASSERT_TRUE(capture_.start(window_));
    rawinput::Packet p;
    p.header.type = rawinput::kTypeMouse;
    p.header.size = sizeof(rawinput::PacketHeader) + 4;  // too short for a mouse packet
    p.data.mouse.button_flags = rawinput::kLeftDown;
    rawinput::testing::inject_packet(window_, p);
    p.header.size = 0;
    rawinput::testing::inject_packet(window_, p);
    p.header.type = rawinput::kTypeHid;
    p.header.size = sizeof(rawinput::Packet);
    rawinput::testing::inject_packet(window_, p);
    EXPECT_TRUE(capture_.take_events().empty());
    EXPECT_EQ(capture_.buttons(), 0);
}

}  // namespace
}  // namespace tw
