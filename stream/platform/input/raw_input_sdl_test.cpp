// The raw input layer against SDL's offscreen video driver, with events
// pushed through SDL's own queue.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/input/raw_input.h"

namespace tw::rawinput {
namespace {

// Feeds hand-built SDL events through SDL_PushEvent and checks the packets the raw input layer
// hands to a window's message handler. SetUp ties on_message to the test window, and on_message
// reads each delivered packet into packets_. A test first registers devices, then calls motion,
// button, wheel or key, which go through push, and then looks at packets_. No test pumps events,
// so a packet has to be in packets_ by the time push returns. Registrations and handlers live
// outside the fixture, so TearDown has to undo them before the window and SDL go away.
class RawInputLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window_ = SDL_CreateWindow("raw input", 0, 0, 640, 480, SDL_WINDOW_SHOWN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        // The handler captures this, so it must not outlive the fixture; TearDown clears it. No
        // device is registered here, because which devices are registered, and for which window,
        // is part of what the tests vary.
        set_message_handler(window_, [this](Handle h) { on_message(h); });
    }
    void TearDown() override {
        // Removal entries carry a null target, since a removal that names a window is refused. The
        // result is ignored because a test may have registered just one device, or removed it
        // already.
        const DeviceRegistration remove[] = {{kUsagePageGenericDesktop, kUsageMouse, kRegisterRemove, nullptr},
                                             {kUsagePageGenericDesktop, kUsageKeyboard, kRegisterRemove, nullptr}};
        register_devices(remove, 2);
        set_message_handler(window_, nullptr);
        // GoogleTest runs TearDown even when an assertion in SetUp has failed, so the window may
        // never have been created.
        if (window_ != nullptr) SDL_DestroyWindow(window_);
        SDL_Quit();
    }

    bool register_both(WindowHandle target) {
        // Both devices go in as one batch with the same target. The mouse entry uses
        // kRegisterInputSink and the keyboard entry plain 0, the same pair the X11 fixture
        // registers.
        const DeviceRegistration entries[] = {
            {kUsagePageGenericDesktop, kUsageMouse, kRegisterInputSink, target},
            {kUsagePageGenericDesktop, kUsageKeyboard, 0, target}};
        return register_devices(entries, 2);
    }

    // Reads a packet the way a capture does: size first, then the data.
    void on_message(Handle h) {
        std::uint32_t size = 0;
        // With a null buffer the call returns 0 and writes the needed byte count to size. For a
        // key packet that is 40: a 24-byte header plus 16 bytes of keyboard data.
        ASSERT_EQ(get_data(h, kCommandInput, nullptr, &size, sizeof(PacketHeader)), 0u);
        ASSERT_GT(size, 0u);
        // Checked before the second call, because size then serves as the capacity of p. A failed
        // ASSERT just leaves this function: the test is marked failed, the packet is not stored,
        // and the test body carries on.
        ASSERT_LE(size, sizeof(Packet));
        Packet p;
        // With a real buffer the return value is the number of bytes copied, which must match the
        // size announced by the first call.
        ASSERT_EQ(get_data(h, kCommandInput, &p, &size, sizeof(PacketHeader)), size);
        EXPECT_EQ(p.header.size, size);
        packets_.push_back(p);
    }

    // Takes the event by value so that the timestamp can be set without touching the caller's
    // copy. SDL_PushEvent returns 1 when the event was queued, 0 when a filter dropped it and a
    // negative value on error, so just 1 is accepted.
    void push(SDL_Event e) {
        e.common.timestamp = SDL_GetTicks();
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        // Nothing here polls the queue, so it is emptied after each push. The packet checks are
        // not affected, as they look at what the handler has stored and not at SDL's queue.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void motion(int xrel, int yrel, Uint32 which = 0) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(window_);
        e.motion.which = which;
        // A fixed position in the middle of the 640x480 window. The relative packets expected from
        // this helper carry xrel and yrel, so 320 and 240 must not show up in them.
        e.motion.x = 320;
        e.motion.y = 240;
        e.motion.xrel = xrel;
        e.motion.yrel = yrel;
        push(e);
    }
    void button(Uint8 b, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.windowID = SDL_GetWindowID(window_);
        e.button.button = b;
        e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        push(e);
    }
    void wheel(int x, int y, bool flipped = false) {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = SDL_GetWindowID(window_);
        e.wheel.x = x;
        e.wheel.y = y;
        // The whole-number and the precise fields get the same amount, so the event is consistent
        // whichever pair is read.
        e.wheel.preciseX = static_cast<float>(x);
        e.wheel.preciseY = static_cast<float>(y);
        // SDL marks reversed ("natural") scrolling in direction and leaves the sign of x and y for
        // the reader to turn round.
        e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
        push(e);
    }
    void key(SDL_Scancode sc, bool down, Uint16 mod = 0) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = SDL_GetWindowID(window_);
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = sc;
        e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
        // The lock state travels in the event itself: KMOD_NUM here is what makes a keypad key
        // count as a digit. The default of 0 means Num Lock is off.
        e.key.keysym.mod = mod;
        push(e);
    }

    SDL_Window* window_ = nullptr;
    std::vector<Packet> packets_;
};

// Eleven events go in and ten packets must come out, in the order they were pushed, since the
// motion without movement yields none. Wheel amounts are 120 per notch: one notch gives 120, and
// -2 notches marked as flipped give -2 * 120 = -240, turned round to 240. Buttons and wheel steps
// still carry kMoveRelative with zero movement.
TEST_F(RawInputLayerTest, MouseEventsBecomeMousePackets) {
    ASSERT_TRUE(register_both(window_));
    motion(5, -3);
    motion(0, 0);  // no movement, no packet
    button(SDL_BUTTON_LEFT, true);
    button(SDL_BUTTON_LEFT, false);
    button(SDL_BUTTON_RIGHT, true);
    button(SDL_BUTTON_MIDDLE, false);
    button(SDL_BUTTON_X1, true);
    button(SDL_BUTTON_X2, false);
    wheel(0, 1);
    wheel(0, -2, true);
    wheel(1, 0);

    struct Expected {
        std::uint16_t flags;
        std::uint16_t button_flags;
        std::int16_t button_data;
        std::int32_t x, y;
    };
    const Expected expected[] = {
        {kMoveRelative, 0, 0, 5, -3},
        {kMoveRelative, kLeftDown, 0, 0, 0},
        {kMoveRelative, kLeftUp, 0, 0, 0},
        {kMoveRelative, kRightDown, 0, 0, 0},
        {kMoveRelative, kMiddleUp, 0, 0, 0},
        {kMoveRelative, kButton4Down, 0, 0, 0},
        {kMoveRelative, kButton5Up, 0, 0, 0},
        {kMoveRelative, kWheel, 120, 0, 0},
        {kMoveRelative, kWheel, 240, 0, 0},  // flipped: the player's direction counts
        {kMoveRelative, kHWheel, 120, 0, 0},
    };
    // An ASSERT, because the loop below uses the packet index to read expected; a surplus packet
    // would otherwise read past the end of that array.
    ASSERT_EQ(packets_.size(), std::size(expected));
    for (std::size_t i = 0; i < packets_.size(); ++i) {
        const auto& p = packets_[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(p.header.type, kTypeMouse);
        EXPECT_EQ(p.header.size, sizeof(PacketHeader) + sizeof(MousePacket));
        EXPECT_EQ(p.data.mouse.flags, expected[i].flags);
        EXPECT_EQ(p.data.mouse.button_flags, expected[i].button_flags);
        // Wheel amounts are signed, so the field is compared as a signed 16-bit number; a notch
        // the other way would be -120.
        EXPECT_EQ(static_cast<std::int16_t>(p.data.mouse.button_data), expected[i].button_data);
        EXPECT_EQ(p.data.mouse.last_x, expected[i].x);
        EXPECT_EQ(p.data.mouse.last_y, expected[i].y);
    }
}

// Mouse events that SDL makes from touches carry SDL_TOUCH_MOUSEID and must become absolute
// positions on a scale of 0 to 65535. The x of 639 is the last column of a 640-wide window and has
// to reach 65535 exactly; dividing by 640 instead of 639 would give about 65433. The xrel of 4
// must not appear in the packet.
TEST_F(RawInputLayerTest, TouchMovesThePointerAbsolutely) {
    ASSERT_TRUE(register_both(window_));
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = SDL_GetWindowID(window_);
    e.motion.which = SDL_TOUCH_MOUSEID;
    e.motion.x = 639;
    e.motion.y = 0;
    e.motion.xrel = 4;
    push(e);
    ASSERT_EQ(packets_.size(), 1u);
    EXPECT_EQ(packets_[0].data.mouse.flags, kMoveAbsolute);
    EXPECT_EQ(packets_[0].data.mouse.last_x, 65535);
    EXPECT_EQ(packets_[0].data.mouse.last_y, 0);
}

TEST_F(RawInputLayerTest, KeysCarryWindowsCodesAndBreakAndPrefixFlags) {
    ASSERT_TRUE(register_both(window_));
    key(SDL_SCANCODE_RCTRL, true);
    key(SDL_SCANCODE_RCTRL, false);
    key(SDL_SCANCODE_W, true);
    key(SDL_SCANCODE_KP_4, true, KMOD_NUM);
    key(SDL_SCANCODE_KP_4, true);
    key(SDL_SCANCODE_PAUSE, true);
    // The fixture does not reset this counter, so the test compares it with a value taken just
    // before the key and not with a fixed number.
    const auto unmapped_before = layer_stats().unmapped_keys;
    key(SDL_SCANCODE_KP_HEXADECIMAL, true);  // not a Windows key: no packet
    EXPECT_EQ(layer_stats().unmapped_keys, unmapped_before + 1);

    struct Expected {
        std::uint16_t vk, make, flags;
        std::uint32_t message;
    };
    // The message column holds the Windows key-down (0x100) and key-up (0x101) message numbers.
    // Right Ctrl shares 0x11 and 0x1D with left Ctrl, so the E0 flag is what tells the side.
    // Keypad 4 keeps make code 0x4B in both Num Lock states, while its virtual key changes from
    // 0x64 to 0x25.
    const Expected expected[] = {
        {0x11, 0x1D, kKeyMake | kKeyE0, 0x100},
        {0x11, 0x1D, kKeyBreak | kKeyE0, 0x101},
        {0x57, 0x11, kKeyMake, 0x100},
        {0x64, 0x4B, kKeyMake, 0x100},  // keypad 4 with Num Lock
        {0x25, 0x4B, kKeyMake, 0x100},  // left arrow without
        {0x13, 0x1D, kKeyMake | kKeyE1, 0x100},
    };
    ASSERT_EQ(packets_.size(), std::size(expected));
    for (std::size_t i = 0; i < packets_.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& k = packets_[i].data.keyboard;
        EXPECT_EQ(packets_[i].header.type, kTypeKeyboard);
        EXPECT_EQ(k.virtual_key, expected[i].vk);
        EXPECT_EQ(k.make_code, expected[i].make);
        EXPECT_EQ(k.flags, expected[i].flags);
        EXPECT_EQ(k.message, expected[i].message);
    }
}

// With just the keyboard registered, the motion leaves no trace and the key press is the single
// packet. Once the keyboard is removed, the release of that same key is not delivered either, so a
// receiver can be left with a key still down.
TEST_F(RawInputLayerTest, OnlyRegisteredDevicesAreDelivered) {
    const DeviceRegistration keyboard_only[] = {{kUsagePageGenericDesktop, kUsageKeyboard, 0, window_}};
    ASSERT_TRUE(register_devices(keyboard_only, 1));
    motion(1, 1);
    key(SDL_SCANCODE_A, true);
    ASSERT_EQ(packets_.size(), 1u);
    EXPECT_EQ(packets_[0].header.type, kTypeKeyboard);

    const DeviceRegistration remove[] = {{kUsagePageGenericDesktop, kUsageKeyboard, kRegisterRemove, nullptr}};
    ASSERT_TRUE(register_devices(remove, 1));
    key(SDL_SCANCODE_A, false);
    EXPECT_EQ(packets_.size(), 1u) << "nothing after the device was removed";
}

TEST_F(RawInputLayerTest, ADeviceFollowsItsNewWindow) {
    SDL_Window* other = SDL_CreateWindow("other", 0, 0, 100, 100, SDL_WINDOW_SHOWN);
    ASSERT_NE(other, nullptr);
    int other_count = 0;
    set_message_handler(other, [&](Handle) { ++other_count; });
    ASSERT_TRUE(register_both(window_));
    // Registering a device again replaces its target window. The one key press below must
    // therefore reach the second window once and the first window not at all.
    ASSERT_TRUE(register_both(other));
    key(SDL_SCANCODE_A, true);
    EXPECT_EQ(other_count, 1);
    EXPECT_TRUE(packets_.empty());
    // The handler refers to other_count on this stack frame, so it is taken off before the
    // variable and the window are gone.
    set_message_handler(other, nullptr);
    SDL_DestroyWindow(other);
}

// A batch is applied as a whole or not at all. Each batch begins with a valid keyboard removal
// followed by a bad entry. If entries were applied one by one, the first batch would already have
// removed the keyboard and the key press at the end would produce no packet.
TEST_F(RawInputLayerTest, RefusedRegistrationsChangeNothing) {
    ASSERT_TRUE(register_both(window_));
    struct Case {
        const char* name;
        DeviceRegistration entry;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"removal naming a window", {kUsagePageGenericDesktop, kUsageMouse, kRegisterRemove, window_},
         kErrorInvalidParameter},
        {"a device class the layer does not read", {kUsagePageGenericDesktop, 5, 0, window_}, kErrorInvalidParameter},
        {"another usage page", {12, kUsageMouse, 0, window_}, kErrorInvalidParameter},
    };
    for (const auto& c : cases) {
        const DeviceRegistration entries[] = {{kUsagePageGenericDesktop, kUsageKeyboard, kRegisterRemove, nullptr},
                                              c.entry};
        EXPECT_FALSE(register_devices(entries, 2)) << c.name;
        EXPECT_EQ(last_error(), c.error) << c.name;
    }
    // A null array with a count above zero is refused with the same error as a bad entry.
    EXPECT_FALSE(register_devices(nullptr, 2));
    EXPECT_EQ(last_error(), kErrorInvalidParameter);
    key(SDL_SCANCODE_A, true);
    EXPECT_EQ(packets_.size(), 1u) << "the keyboard stayed registered after the refusals";
}

TEST_F(RawInputLayerTest, PacketsCanOnlyBeReadWhileDelivered) {
    std::uint32_t size = 64;
    Packet p;
    // Outside a delivery no handle is valid, and the address of p is not one the layer handed out.
    // The size of 64 is more than the 40 bytes of a key packet, which leaves the handle as the
    // reason for the failure.
    EXPECT_EQ(get_data(&p, kCommandInput, &p, &size, sizeof(PacketHeader)), 0xFFFFFFFFu);
    EXPECT_EQ(last_error(), kErrorInvalidHandle);

    ASSERT_TRUE(register_both(window_));
    std::vector<std::uint32_t> results;
    // Replaces the handler from SetUp, so packets_ stays empty here. GoogleTest checks on the
    // values are left to the end: the handler just collects them in results, five per delivered
    // packet.
    set_message_handler(window_, [&](Handle h) {
        Packet out;
        std::uint32_t small = 10;
        // A buffer of 10 bytes is too small for the 40-byte packet, so the call fails and writes
        // the needed 40 to small. The error code is read straight after it, before another call
        // can change it.
        results.push_back(get_data(h, kCommandInput, &out, &small, sizeof(PacketHeader)));
        results.push_back(last_error());
        results.push_back(small);
        std::uint32_t any = sizeof out;
        results.push_back(get_data(h, kCommandInput, &out, &any, 16));  // wrong header size
        std::uint32_t header = sizeof out;
        // kCommandHeader copies just the header, so it returns 24 and not the 40 of the whole
        // packet.
        results.push_back(get_data(h, kCommandHeader, &out, &header, sizeof(PacketHeader)));
    });
    key(SDL_SCANCODE_B, true);
    // In order: the failure value, its error code, the size needed, the failure for the wrong
    // header size, and the header length. Exactly five values also show that one key press led to
    // one delivery.
    EXPECT_EQ(results, (std::vector<std::uint32_t>{0xFFFFFFFFu, kErrorInsufficientBuffer, 40, 0xFFFFFFFFu, 24}));
}

}  // namespace
}  // namespace tw::rawinput
