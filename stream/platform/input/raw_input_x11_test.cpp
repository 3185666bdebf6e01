// The raw input layer with real X events: xdotool types and moves into an
// SDL window on an Xvfb display (run under xvfb-run).
#include <gtest/gtest.h>
// After GoogleTest: the X headers define macros that clash with its names.
#include <SDL.h>
#include <SDL_syswm.h>
#undef None
#undef Bool
#undef Status
#undef Success

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/input/raw_input.h"

namespace tw::rawinput {
namespace {

// Drives a real SDL window on an X display with the xdotool command and checks the packets that
// come out of the raw input layer. TW_XDOTOOL, when set, names the command to run in place of
// xdotool. SetUp creates, registers, focuses and points at the window, then throws away the
// packets this caused. A test then calls run to make input and pump_until to let SDL fetch it,
// since X events reach the layer only while SDL is pumped. The handler appends to packets_, which
// of_type filters by device.
std::string xdotool() {
    const char* p = std::getenv("TW_XDOTOOL");
    return p != nullptr ? p : "xdotool";
}

class RawInputX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        // The window id and xdotool both need X, so the test stops here if SDL picked another
        // driver, such as the offscreen one.
        ASSERT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
        window_ = SDL_CreateWindow("raw input x11", 10, 10, 400, 300, SDL_WINDOW_SHOWN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        SDL_SysWMinfo info;
        // SDL_GetWindowWMInfo reads the version from the struct and fails if it has not been
        // filled in first.
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(window_, &info)) << SDL_GetError();
        // The X window id in decimal, a form xdotool accepts for its window arguments.
        xid_ = std::to_string(static_cast<unsigned long>(info.info.x11.window));
        set_message_handler(window_, [this](Handle h) {
            Packet p;
            std::uint32_t size = sizeof p;
            // Reads in one call with a buffer for the largest packet, without asking for the size
            // first. A failed read is dropped here and shows up later as a missing packet.
            if (get_data(h, kCommandInput, &p, &size, sizeof(PacketHeader)) != 0xFFFFFFFFu) packets_.push_back(p);
        });
        const DeviceRegistration entries[] = {
            {kUsagePageGenericDesktop, kUsageMouse, kRegisterInputSink, window_},
            {kUsagePageGenericDesktop, kUsageKeyboard, 0, window_}};
        ASSERT_TRUE(register_devices(entries, 2));
        // Gives the new window time to appear and its first events time to be handled before
        // xdotool is asked to focus it.
        pump_for(300);
        ASSERT_EQ(run("windowfocus --sync " + xid_), 0);
        // The middle of the 400x300 window. The later move by 30, -20 ends at 230, 130, well
        // inside, so no movement is cut off at an edge.
        ASSERT_EQ(run("mousemove --window " + xid_ + " --sync 200 150"), 0);
        pump_for(200);
        // The pointer move above can itself produce mouse packets, which would spoil the movement
        // sums in the tests.
        packets_.clear();
    }
    void TearDown() override {
        const DeviceRegistration remove[] = {{kUsagePageGenericDesktop, kUsageMouse, kRegisterRemove, nullptr},
                                             {kUsagePageGenericDesktop, kUsageKeyboard, kRegisterRemove, nullptr}};
        register_devices(remove, 2);
        set_message_handler(window_, nullptr);
        if (window_ != nullptr) SDL_DestroyWindow(window_);
        SDL_Quit();
    }

    // Blocks until the command has ended and returns 0 on success. The arguments go through the
    // shell. Nothing is pumped meanwhile, so the events wait until the next pump.
    int run(const std::string& args) { return std::system((xdotool() + " " + args).c_str()); }

    void pump_for(Uint32 ms) {
        const Uint32 end = SDL_GetTicks() + ms;
        while (SDL_GetTicks() < end) {
            SDL_PumpEvents();
            // The handler has its packets from the pump by now, so SDL's own queue is just emptied
            // to keep it from filling up.
            SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
            SDL_Delay(5);
        }
    }
    // Pumps until pred holds or 5 s pass.
    template <typename Pred>
    bool pump_until(Pred pred) {
        const Uint32 end = SDL_GetTicks() + 5000;
        while (SDL_GetTicks() < end) {
            SDL_PumpEvents();
            SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
            // Tested after each pump, so the wait ends as soon as enough packets are there.
            // Packets that would come later are not waited for.
            if (pred()) return true;
            SDL_Delay(5);
        }
        return pred();
    }
    std::vector<Packet> of_type(std::uint32_t type) const {
        std::vector<Packet> out;
        for (const auto& p : packets_)
            if (p.header.type == type) out.push_back(p);
        return out;
    }

    SDL_Window* window_ = nullptr;
    std::string xid_;
    std::vector<Packet> packets_;
};

TEST_F(RawInputX11Test, TypedKeysArriveWithWindowsCodes) {
    ASSERT_EQ(run("key --window " + xid_ + " Control_R a Up KP_Enter"), 0);
    // xdotool holds the left Ctrl itself while it types the right one, to
    // set the Control modifier; those packets are left out here.
    auto typed = [&] {
        std::vector<Packet> out;
        // Left and right Ctrl share make code 0x1D and differ by the E0 flag. A left Ctrl press
        // with flags 0 is dropped, and a right Ctrl press with kKeyE0 is kept.
        for (const auto& p : of_type(kTypeKeyboard))
            if (!(p.data.keyboard.make_code == 0x1D && (p.data.keyboard.flags & kKeyE0) == 0)) out.push_back(p);
        return out;
    };
    // Waits for at least 8, a press and a release for each of the four keys. The exact count is
    // checked afterwards, so that surplus packets fail there and not as a timeout.
    ASSERT_TRUE(pump_until([&] { return typed().size() >= 8; })) << "got " << typed().size() << " key packets";
    const auto keys = typed();
    ASSERT_EQ(keys.size(), 8u);
    struct Expected {
        std::uint16_t vk, make, flags;
    };
    // A press has no flag bit of its own, so it is 0 or just the prefix. Keypad Enter has the
    // codes of the main Enter, 0x0D and 0x1C, and is told apart by E0.
    const Expected expected[] = {
        {0x11, 0x1D, kKeyE0}, {0x11, 0x1D, kKeyE0 | kKeyBreak}, {0x41, 0x1E, 0}, {0x41, 0x1E, kKeyBreak},
        {0x26, 0x48, kKeyE0}, {0x26, 0x48, kKeyE0 | kKeyBreak}, {0x0D, 0x1C, kKeyE0}, {0x0D, 0x1C, kKeyE0 | kKeyBreak},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(keys[i].data.keyboard.virtual_key, expected[i].vk);
        EXPECT_EQ(keys[i].data.keyboard.make_code, expected[i].make);
        EXPECT_EQ(keys[i].data.keyboard.flags, expected[i].flags);
    }
}

TEST_F(RawInputX11Test, MouseMotionButtonsAndWheelArrive) {
    ASSERT_EQ(run("mousemove_relative --sync 30 -20"), 0);
    ASSERT_EQ(run("click 1"), 0);
    ASSERT_EQ(run("click 4"), 0);  // wheel away from the player
    // The motion was sent first and X keeps the order, so once the click and the wheel step are
    // in, the motion is too and needs no condition of its own.
    ASSERT_TRUE(pump_until([&] {
        int buttons = 0, wheels = 0;
        for (const auto& p : of_type(kTypeMouse)) {
            if (p.data.mouse.button_flags & (kLeftDown | kLeftUp)) ++buttons;
            if (p.data.mouse.button_flags & kWheel) ++wheels;
        }
        return buttons >= 2 && wheels >= 1;
    }));
    // One move may arrive as several packets, so the movement is added up. Button and wheel
    // packets add zero.
    int dx = 0, dy = 0;
    std::vector<std::uint16_t> transitions;
    std::int16_t wheel = 0;
    for (const auto& p : of_type(kTypeMouse)) {
        EXPECT_EQ(p.data.mouse.flags, kMoveRelative);
        dx += p.data.mouse.last_x;
        dy += p.data.mouse.last_y;
        if (p.data.mouse.button_flags & (kLeftDown | kLeftUp)) transitions.push_back(p.data.mouse.button_flags);
        if (p.data.mouse.button_flags & kWheel) wheel = static_cast<std::int16_t>(p.data.mouse.button_data);
    }
    EXPECT_EQ(dx, 30);
    EXPECT_EQ(dy, -20);
    // The order matters as well as the count: one press followed by one release.
    EXPECT_EQ(transitions, (std::vector<std::uint16_t>{kLeftDown, kLeftUp}));
    // X reports wheel steps as clicks of button 4 or 5. One click of button 4 must become a single
    // step of +120, not a button press.
    EXPECT_EQ(wheel, 120);
}

}  // namespace
}  // namespace tw::rawinput
