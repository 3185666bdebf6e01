// Raw input on Linux: SDL's events, read through an event watch, become
// device packets for the window that registered the device.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/input/raw_input.h"
#include "platform/input/scancode_table.h"

namespace tw::rawinput {
namespace {

constexpr std::uint32_t kGetDataError = 0xFFFFFFFFu;
constexpr std::uint32_t kMessageKeyDown = 0x100;
constexpr std::uint32_t kMessageKeyUp = 0x101;

// registered is kept apart from window because a null window is a valid registration.
struct Target {
    bool registered = false;
    WindowHandle window = nullptr;  // null: the window that has the focus
    std::uint32_t flags = 0;
};

// The mutex guards the two targets and the handler map; the counters are atomic and are updated
// outside it. Handlers are held by shared_ptr so that deliver can keep one alive after it has
// released the lock, even if it is replaced or removed meanwhile.
struct Registry {
    std::mutex mutex;
    Target mouse;
    Target keyboard;
    std::map<WindowHandle, std::shared_ptr<MessageHandler>> handlers;
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> unmapped{0};
};

Registry& registry() {
    static Registry r;
    return r;
}

// Only failures write this, so a successful call leaves the number of an earlier failure in place.
thread_local std::uint32_t t_last_error = 0;
std::atomic<std::uint32_t> g_registration_fault{0};
// The packet being delivered on this thread; handles are valid only then.
thread_local const Packet* t_current = nullptr;

// Returns false so that a caller can record the error and leave in one statement.
bool fail(std::uint32_t error) {
    t_last_error = error;
    return false;
}

int SDLCALL event_watch(void*, SDL_Event* event);

// Finds the handler under the lock but calls it after the lock is released, so a handler may
// itself call set_message_handler without blocking on the mutex. A packet with no registration,
// window or handler is dropped and not counted.
void deliver(Packet& packet, WindowHandle event_window) {
    auto& r = registry();
    std::shared_ptr<MessageHandler> handler;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        const Target& t = packet.header.type == kTypeMouse ? r.mouse : r.keyboard;
        if (!t.registered) return;
        // A registered window takes the packet whatever window the event named; the event's window
        // counts only when the target is null.
        WindowHandle window = t.window != nullptr ? t.window : event_window;
        if (window == nullptr) return;
        auto it = r.handlers.find(window);
        if (it == r.handlers.end()) return;
        handler = it->second;
    }
    r.delivered.fetch_add(1, std::memory_order_relaxed);
    // The previous packet is put back afterwards, so if a handler causes another delivery on this
    // thread, its own handle becomes valid again once the inner one returns.
    const Packet* previous = t_current;
    t_current = &packet;
    (*handler)(&packet);
    t_current = previous;
}

Packet mouse_packet(std::uint32_t mouse_id) {
    Packet p;
    p.header.type = kTypeMouse;
    p.header.size = sizeof(PacketHeader) + sizeof(MousePacket);
    p.header.device = mouse_id;
    return p;
}

// Half a notch gives 60. The whole count is used when the precise one rounds to 0, so 0.0 with a
// whole 1 gives 120. The sum is clamped to 16 bits and stored as its bit pattern: -120 becomes
// 0xFF88, which the reader must cast back to a signed value.
std::uint16_t wheel_units(float precise, Sint32 whole, bool flipped) {
    // 120 per notch; smooth wheels report fractions of a notch.
    long v = std::lround(static_cast<double>(precise) * 120.0);
    if (v == 0) v = static_cast<long>(whole) * 120;
    if (flipped) v = -v;
    v = std::clamp<long>(v, -32768, 32767);
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
}

// Buttons without a flag give 0, which tells the watch to send no packet.
std::uint16_t button_flag(Uint8 button, bool down) {
    switch (button) {
        case SDL_BUTTON_LEFT: return down ? kLeftDown : kLeftUp;
        case SDL_BUTTON_RIGHT: return down ? kRightDown : kRightUp;
        case SDL_BUTTON_MIDDLE: return down ? kMiddleDown : kMiddleUp;
        case SDL_BUTTON_X1: return down ? kButton4Down : kButton4Up;
        case SDL_BUTTON_X2: return down ? kButton5Down : kButton5Up;
        default: return 0;
    }
}

// Absolute position across the window as 0..65535.
std::int32_t normalized(Sint32 pos, int size) {
    // Sizes 0 and 1 leave no range to scale over: the division would be by zero or the clamp
    // bounds reversed. In a window 1920 wide, 0 maps to 0, 960 to 32784 and 1919 to 65535. The
    // product is taken in long long because it passes the int range for positions above 32768.
    if (size <= 1) return 0;
    const long long v = static_cast<long long>(std::clamp(pos, 0, size - 1)) * 65535 / (size - 1);
    return static_cast<std::int32_t>(v);
}

// SDL ignores what a watch returns, so each event stays available to the rest of the program
// whether or not it became a packet.
int SDLCALL event_watch(void*, SDL_Event* e) {
    switch (e->type) {
        case SDL_MOUSEMOTION: {
            Packet p = mouse_packet(e->motion.which);
            WindowHandle w = SDL_GetWindowFromID(e->motion.windowID);
            if (e->motion.which == SDL_TOUCH_MOUSEID) {
                // Touch and pens position the pointer; they do not move it by a distance.
                int width = 0, height = 0;
                // Without a window both sizes stay 0, and normalized then reports the position as
                // 0.
                if (w != nullptr) SDL_GetWindowSize(w, &width, &height);
                p.data.mouse.flags = kMoveAbsolute;
                p.data.mouse.last_x = normalized(e->motion.x, width);
                p.data.mouse.last_y = normalized(e->motion.y, height);
            } else {
                if (e->motion.xrel == 0 && e->motion.yrel == 0) return 1;
                p.data.mouse.flags = kMoveRelative;
                p.data.mouse.last_x = e->motion.xrel;
                p.data.mouse.last_y = e->motion.yrel;
            }
            // An event whose window id is unknown goes to the window that has the mouse focus; if
            // there is none, deliver drops it.
            deliver(p, w != nullptr ? w : SDL_GetMouseFocus());
            return 1;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const std::uint16_t flag = button_flag(e->button.button, e->type == SDL_MOUSEBUTTONDOWN);
            if (flag == 0) return 1;
            Packet p = mouse_packet(e->button.which);
            p.data.mouse.button_flags = flag;
            WindowHandle w = SDL_GetWindowFromID(e->button.windowID);
            deliver(p, w != nullptr ? w : SDL_GetMouseFocus());
            return 1;
        }
        case SDL_MOUSEWHEEL: {
            const bool flipped = e->wheel.direction == SDL_MOUSEWHEEL_FLIPPED;
            WindowHandle w = SDL_GetWindowFromID(e->wheel.windowID);
            if (w == nullptr) w = SDL_GetMouseFocus();
            // One wheel per packet, as the button data holds one delta.
            if (e->wheel.y != 0 || e->wheel.preciseY != 0.0f) {
                Packet p = mouse_packet(e->wheel.which);
                p.data.mouse.button_flags = kWheel;
                p.data.mouse.button_data = wheel_units(e->wheel.preciseY, e->wheel.y, flipped);
                // A movement too small to count is dropped: 0.004 of a notch is 0.48 units, which
                // rounds to 0.
                if (p.data.mouse.button_data != 0) deliver(p, w);
            }
            if (e->wheel.x != 0 || e->wheel.preciseX != 0.0f) {
                Packet p = mouse_packet(e->wheel.which);
                p.data.mouse.button_flags = kHWheel;
                p.data.mouse.button_data = wheel_units(e->wheel.preciseX, e->wheel.x, flipped);
                if (p.data.mouse.button_data != 0) deliver(p, w);
            }
            return 1;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            WindowsKey key;
            const bool num_lock = (e->key.keysym.mod & KMOD_NUM) != 0;
            if (!windows_key_for_scancode(e->key.keysym.scancode, num_lock, key)) {
                registry().unmapped.fetch_add(1, std::memory_order_relaxed);
                return 1;
            }
            const bool down = e->type == SDL_KEYDOWN;
            Packet p;
            p.header.type = kTypeKeyboard;
            p.header.size = sizeof(PacketHeader) + sizeof(KeyboardPacket);
            p.data.keyboard.make_code = key.make_code;
            // The table's prefix is merged in directly, so it must use the kKeyE0 and kKeyE1 bits.
            // Releasing an E0 key gives 1 | 2 = 3. Key repeats are not filtered: each repeated
            // SDL_KEYDOWN becomes another make packet.
            p.data.keyboard.flags = static_cast<std::uint16_t>((down ? kKeyMake : kKeyBreak) | key.prefix);
            p.data.keyboard.virtual_key = key.virtual_key;
            p.data.keyboard.message = down ? kMessageKeyDown : kMessageKeyUp;
            WindowHandle w = SDL_GetWindowFromID(e->key.windowID);
            deliver(p, w != nullptr ? w : SDL_GetKeyboardFocus());
            return 1;
        }
        default:
            return 1;
    }
}

// The window id is asked for only when the video subsystem is running; SDL gives 0 for a pointer
// it does not know as a window.
bool valid_target(WindowHandle w) { return SDL_WasInit(SDL_INIT_VIDEO) != 0 && SDL_GetWindowID(w) != 0; }

}  // namespace

bool register_devices(const DeviceRegistration* entries, std::uint32_t count) {
    // The exchange clears the injected fault as it reads it, so one call fails, and it does so
    // before its arguments are looked at.
    if (const auto fault = g_registration_fault.exchange(0); fault != 0) return fail(fault);
    if (entries == nullptr || count == 0) return fail(kErrorInvalidParameter);
    // Check everything first, so a refusal changes nothing.
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto& e = entries[i];
        if (e.usage_page != kUsagePageGenericDesktop || (e.usage != kUsageMouse && e.usage != kUsageKeyboard))
            return fail(kErrorInvalidParameter);
        const bool remove = (e.flags & kRegisterRemove) != 0;
        if (remove && e.target != nullptr) return fail(kErrorInvalidParameter);
        // A null target without the remove flag passes: that device follows the focus.
        if (!remove && e.target != nullptr && !valid_target(e.target)) return fail(kErrorInvalidWindow);
    }
    auto& r = registry();
    bool any = false;
    {
        // All entries are applied under one lock, so a delivery on another thread sees either the
        // old set or the new one. If a device is listed twice, the later entry wins.
        std::lock_guard<std::mutex> lock(r.mutex);
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto& e = entries[i];
            Target& t = e.usage == kUsageMouse ? r.mouse : r.keyboard;
            if ((e.flags & kRegisterRemove) != 0) {
                t = Target{};
            } else {
                t.registered = true;
                t.window = e.target;
                t.flags = e.flags;
            }
        }
        any = r.mouse.registered || r.keyboard.registered;
    }
    // SDL forgets its watches when it shuts down, so install afresh each time.
    SDL_DelEventWatch(event_watch, nullptr);
    // The removal before this keeps the watch installed once; a second copy would deliver each
    // event twice. Both calls run after the registry lock is released, because the watch takes
    // that lock itself in deliver.
    if (any) SDL_AddEventWatch(event_watch, nullptr);
    return true;
}

std::uint32_t last_error() { return t_last_error; }

std::uint32_t get_data(Handle handle, std::uint32_t command, void* data, std::uint32_t* size,
                       std::uint32_t header_size) {
    // The handle is compared before it is read, so one kept past its handler or used on another
    // thread is refused without touching its memory. The null test is needed because t_current is
    // null between deliveries.
    if (handle == nullptr || handle != t_current) {
        t_last_error = kErrorInvalidHandle;
        return kGetDataError;
    }
    if (size == nullptr || header_size != sizeof(PacketHeader) ||
        (command != kCommandInput && command != kCommandHeader)) {
        t_last_error = kErrorInvalidParameter;
        return kGetDataError;
    }
    const Packet* p = static_cast<const Packet*>(handle);
    // A full mouse packet needs 24 + 24 = 48 bytes and a keyboard packet 24 + 16 = 40, so the
    // unused end of the union is not copied.
    const std::uint32_t needed = command == kCommandHeader ? sizeof(PacketHeader) : p->header.size;
    if (data == nullptr) {
        *size = needed;
        return 0;
    }
    // The needed size is stored on this failure too, so the caller can retry with a larger buffer.
    if (*size < needed) {
        *size = needed;
        t_last_error = kErrorInsufficientBuffer;
        return kGetDataError;
    }
    std::memcpy(data, p, needed);
    return needed;
}

void set_message_handler(WindowHandle window, MessageHandler handler) {
    if (window == nullptr) return;
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (handler) {
        // Installing replaces the window's earlier handler. A delivery that already took the old
        // one still finishes with it.
        r.handlers[window] = std::make_shared<MessageHandler>(std::move(handler));
    } else {
        r.handlers.erase(window);
    }
}

LayerStats layer_stats() {
    auto& r = registry();
    // The two counters are loaded one after the other, so they are not a single snapshot while
    // events arrive.
    return LayerStats{r.delivered.load(std::memory_order_relaxed), r.unmapped.load(std::memory_order_relaxed)};
}

namespace testing {

// Passing 0 cancels a fault that has not been used yet.
void fail_next_registration(std::uint32_t error) { g_registration_fault.store(error); }

// The packet takes the same path as a real one, registration check and counter included. Its
// header.size must be filled in, because get_data copies that many bytes.
void inject_packet(WindowHandle window, const Packet& packet) {
    Packet copy = packet;
    deliver(copy, window);
}

}  // namespace testing
}  // namespace tw::rawinput
