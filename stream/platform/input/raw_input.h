#pragma once
// Raw mouse and keyboard input for the session window.
//
// The capture asks for the devices it wants per window, and then receives
// one input message per device packet, the way a window receives raw input:
// relative mouse motion (or absolute motion for touch and pens), button
// transitions, the wheel in 120ths of a notch, and keys with their Windows
// virtual-key codes, set-1 make codes and E0/E1 prefix flags, because the
// agent injects Windows codes on the host.
//
// The Linux implementation reads SDL's events through an event watch, so
// packets arrive on the thread that pumps (or pushes) SDL events: the main
// thread in the engine.
#include <cstddef>
#include <cstdint>
#include <functional>

struct SDL_Window;

namespace tw::rawinput {

// The window raw input is delivered to.
using WindowHandle = SDL_Window*;

// Device registration.
inline constexpr std::uint16_t kUsagePageGenericDesktop = 1;
inline constexpr std::uint16_t kUsageMouse = 2;
inline constexpr std::uint16_t kUsageKeyboard = 6;
inline constexpr std::uint32_t kRegisterRemove = 0x00000001;     // stop delivering this device
inline constexpr std::uint32_t kRegisterInputSink = 0x00000100;  // deliver also without focus

struct DeviceRegistration {
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::uint32_t flags = 0;
    WindowHandle target = nullptr;  // must be null with kRegisterRemove
};

// Error numbers of a failed call, read with last_error().
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidWindow = 1400;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;

// All entries or none: on a refusal nothing changes. A device registered for
// a new window moves there.
bool register_devices(const DeviceRegistration* entries, std::uint32_t count);
// The error number of the last failed call on this thread.
std::uint32_t last_error();

// Packet header: which device class sent it.
inline constexpr std::uint32_t kTypeMouse = 0;
inline constexpr std::uint32_t kTypeKeyboard = 1;
inline constexpr std::uint32_t kTypeHid = 2;

// Mouse packet: motion flags.
inline constexpr std::uint16_t kMoveRelative = 0x0000;
inline constexpr std::uint16_t kMoveAbsolute = 0x0001;  // last_x/last_y in 0..65535 across the window
// Mouse packet: button transitions and the wheel.
inline constexpr std::uint16_t kLeftDown = 0x0001;
inline constexpr std::uint16_t kLeftUp = 0x0002;
inline constexpr std::uint16_t kRightDown = 0x0004;
inline constexpr std::uint16_t kRightUp = 0x0008;
inline constexpr std::uint16_t kMiddleDown = 0x0010;
inline constexpr std::uint16_t kMiddleUp = 0x0020;
inline constexpr std::uint16_t kButton4Down = 0x0040;
inline constexpr std::uint16_t kButton4Up = 0x0080;
inline constexpr std::uint16_t kButton5Down = 0x0100;
inline constexpr std::uint16_t kButton5Up = 0x0200;
inline constexpr std::uint16_t kWheel = 0x0400;   // button_data: signed delta, 120 per notch, + away from the player
inline constexpr std::uint16_t kHWheel = 0x0800;  // button_data: signed delta, + to the right

// Keyboard packet flags.
inline constexpr std::uint16_t kKeyMake = 0x0000;
inline constexpr std::uint16_t kKeyBreak = 0x0001;
inline constexpr std::uint16_t kKeyE0 = 0x0002;
inline constexpr std::uint16_t kKeyE1 = 0x0004;

struct PacketHeader {
    std::uint32_t type = 0;    // kTypeMouse, kTypeKeyboard
    std::uint32_t size = 0;    // bytes of the whole packet
    std::uint64_t device = 0;  // which device (SDL's mouse id; 0 for the keyboard)
    std::uint64_t param = 0;   // 0: input while the window is in the foreground
};
static_assert(sizeof(PacketHeader) == 24);

struct MousePacket {
    std::uint16_t flags = 0;  // kMoveRelative / kMoveAbsolute
    std::uint16_t reserved = 0;
    std::uint16_t button_flags = 0;
    std::uint16_t button_data = 0;
    std::uint32_t raw_buttons = 0;
    std::int32_t last_x = 0;
    std::int32_t last_y = 0;
    std::uint32_t extra = 0;
};
static_assert(sizeof(MousePacket) == 24);

struct KeyboardPacket {
    std::uint16_t make_code = 0;
    std::uint16_t flags = 0;  // kKeyBreak, kKeyE0, kKeyE1
    std::uint16_t reserved = 0;
    std::uint16_t virtual_key = 0;
    std::uint32_t message = 0;  // 0x100 key down, 0x101 key up
    std::uint32_t extra = 0;
};
static_assert(sizeof(KeyboardPacket) == 16);

struct Packet {
    PacketHeader header;
    union {
        MousePacket mouse;
        KeyboardPacket keyboard;
    } data{};
};

// A delivered packet; valid only while its message handler runs.
using Handle = const void*;

// get_data commands.
inline constexpr std::uint32_t kCommandInput = 0x10000003;   // header and device data
inline constexpr std::uint32_t kCommandHeader = 0x10000005;  // the header only

// Reads a delivered packet. With data null: stores the needed size in *size
// and returns 0. Otherwise copies it when *size is large enough and returns
// the bytes copied; returns UINT32_MAX on any error (bad handle, wrong header
// size, small buffer), with last_error() set.
std::uint32_t get_data(Handle handle, std::uint32_t command, void* data, std::uint32_t* size,
                       std::uint32_t header_size);

// The window's input message: called once per packet for every device
// registered to that window. A null handler removes it. Handlers run on the
// event thread and may call get_data, but not register_devices.
using MessageHandler = std::function<void(Handle)>;
void set_message_handler(WindowHandle window, MessageHandler handler);

// Counters of the layer, for tests and diagnostics.
struct LayerStats {
    std::uint64_t delivered = 0;     // packets handed to a message handler
    std::uint64_t unmapped_keys = 0;  // key events whose key the table does not know
};
LayerStats layer_stats();

// Test hooks: faults and packets injected through the layer itself, so the
// capture above it runs its real code.
namespace testing {
// The next register_devices call fails with this error number.
void fail_next_registration(std::uint32_t error);
// Delivers a packet as if a device had sent it, to the window registered for
// its device class (or to `window` when the class follows the focus).
void inject_packet(WindowHandle window, const Packet& packet);
}  // namespace testing

}  // namespace tw::rawinput
