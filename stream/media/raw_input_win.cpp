/*
 * Turns raw mouse and keyboard packets into InputEvent records and queues them under mutex_. start
 * registers the devices and then raises started_, the gate that handle_raw_input checks before it
 * reads a packet. Each accepted packet updates the button state and may append records, which
 * take_events drains in order. stop closes the gate and then removes the registration; records
 * already queued stay available to take_events.
 */
#include "media/raw_input_win.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "platform/clock/clock.h"

namespace tw {
namespace {

// Starting capacity of both vectors, not a limit: a longer burst makes them grow.
constexpr std::size_t kReservedRecords = 256;
// Packets larger than this are not mouse or keyboard packets and are dropped.
constexpr std::uint32_t kMaxPacketBytes = 256;
// GetRawInputData reports failure as (UINT)-1, so the result can't be tested for a negative value.
constexpr std::uint32_t kGetDataError = 0xFFFFFFFFu;

}  // namespace

RawInputWin::RawInputWin() {
    events_.reserve(kReservedRecords);
    spare_.reserve(kReservedRecords);
}

// Stopping first ends delivery before the queues go. Swapping with empty temporaries also gives
// back the capacity, which clear() would keep.
RawInputWin::~RawInputWin() {
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<InputEvent>().swap(events_);
    std::vector<InputEvent>().swap(spare_);
}

// started_ is raised only after a successful registration, so a failed start leaves the gate as it
// was. Numbering begins again at 0 with each successful start.
bool RawInputWin::start(rawinput::WindowHandle window) {
    window_ = window;
    if (window == nullptr) {
        spdlog::error("RawInputWin: null HWND");
        return false;
    }
    if (!register_devices(window)) return false;
    started_.store(true, std::memory_order_release);
    sequence_.store(0, std::memory_order_relaxed);
    buttons_ = 0;
    spdlog::info("RawInputWin: started input capture");
    return true;
}

// The input sink flag needs a real target window, which start has checked. This call does not
// raise started_, so on its own it produces no records.
bool RawInputWin::register_devices(rawinput::WindowHandle window) {
    const rawinput::DeviceRegistration entries[] = {
        {rawinput::kUsagePageGenericDesktop, rawinput::kUsageMouse, rawinput::kRegisterInputSink, window},
        {rawinput::kUsagePageGenericDesktop, rawinput::kUsageKeyboard, 0, window},
    };
    if (!rawinput::register_devices(entries, 2)) {
        spdlog::error("RawInputWin: RegisterRawInputDevices failed (err={})", rawinput::last_error());
        return false;
    }
    spdlog::debug("RawInputWin: registered mouse + keyboard raw input");
    return true;
}

// The exchange lets one call through per successful start; a repeated stop or one after a failed
// start does nothing. Removal entries must carry a null window.
void RawInputWin::stop() {
    if (!started_.exchange(false, std::memory_order_acq_rel)) return;
    const rawinput::DeviceRegistration entries[] = {
        {rawinput::kUsagePageGenericDesktop, rawinput::kUsageMouse, rawinput::kRegisterRemove, nullptr},
        {rawinput::kUsagePageGenericDesktop, rawinput::kUsageKeyboard, rawinput::kRegisterRemove, nullptr},
    };
    rawinput::register_devices(entries, 2);
    spdlog::info("RawInputWin: stopped");
}

// The two vectors trade places, so events_ continues with an empty vector that keeps its capacity.
// The caller gets a copy, and spare_ holds the old records until the next call.
std::vector<InputEvent> RawInputWin::take_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.clear();
    events_.swap(spare_);
    return spare_;
}

// The time is that of parsing, not of the device. The 16-bit sequence wraps from 65535 to 0.
InputEvent RawInputWin::next_record(InputEventType type) {
    auto e = make_input_event(type, now_us());
    e.set_sequence(sequence_.fetch_add(1, std::memory_order_relaxed));
    return e;
}

void RawInputWin::handle_raw_input(rawinput::Handle handle) {
    if (!started()) return;
    std::uint32_t size = 0;
    // With a null buffer the call only reports the packet's size. The size is checked before the
    // second call copies into the fixed buffer.
    if (rawinput::get_data(handle, rawinput::kCommandInput, nullptr, &size, sizeof(rawinput::PacketHeader)) ==
            kGetDataError ||
        size == 0 || size > kMaxPacketBytes)
        return;
    alignas(8) std::uint8_t buffer[kMaxPacketBytes];
    std::uint32_t capacity = sizeof buffer;
    if (rawinput::get_data(handle, rawinput::kCommandInput, buffer, &capacity, sizeof(rawinput::PacketHeader)) !=
        size)
        return;
    rawinput::Packet packet;
    // Copies no more than Packet holds. A short packet fills only part of it, so each branch below
    // checks size before reading its fields.
    std::memcpy(&packet, buffer, std::min<std::size_t>(size, sizeof packet));

    std::lock_guard<std::mutex> lock(mutex_);
    if (packet.header.type == rawinput::kTypeMouse) {
        if (size < sizeof(rawinput::PacketHeader) + sizeof(rawinput::MousePacket)) return;
        const auto& m = packet.data.mouse;
        const std::uint8_t old = buttons_;
        const std::uint16_t f = m.button_flags;
        // Down is applied before up, so a packet carrying both for one button leaves it released.
        if (f & rawinput::kLeftDown) buttons_ |= input_buttons::kLeft;
        if (f & rawinput::kLeftUp) buttons_ &= static_cast<std::uint8_t>(~input_buttons::kLeft);
        if (f & rawinput::kRightDown) buttons_ |= input_buttons::kRight;
        if (f & rawinput::kRightUp) buttons_ &= static_cast<std::uint8_t>(~input_buttons::kRight);
        if (f & rawinput::kMiddleDown) buttons_ |= input_buttons::kMiddle;
        if (f & rawinput::kMiddleUp) buttons_ &= static_cast<std::uint8_t>(~input_buttons::kMiddle);
        held_mask_ &= buttons_;  // a released button leaves the mask
        if (!emit_mouse_) {
            // Only buttons newly pressed by this packet are held back. If left was already down
            // and right goes down now, the mask gains right alone, so the later release of left is
            // still sent.
            held_mask_ |= static_cast<std::uint8_t>(buttons_ & ~old);
            return;
        }
        const std::uint8_t effective = effective_buttons();
        // Comparing with the last sent state, not with old, hides changes to held-back buttons and
        // also sends a difference left by a changed mask.
        if (effective != last_sent_buttons_) {
            auto e = next_record(InputEventType::MouseButtons);
            e.set_buttons(effective);
            events_.push_back(e);
            last_sent_buttons_ = effective;
        }
        // Absolute positions are not deltas and make no move, nor does a packet without motion.
        // Larger deltas are clamped to 16 bits: 40000 becomes 32767.
        if ((m.flags & rawinput::kMoveAbsolute) == 0 && (m.last_x != 0 || m.last_y != 0)) {
            auto e = next_record(InputEventType::MouseMove);
            e.put_i16(12, clamp_i16(m.last_x));
            e.put_i16(14, clamp_i16(m.last_y));
            e.set_buttons(effective);
            events_.push_back(e);
        }
        if (f & rawinput::kWheel) {
            auto e = next_record(InputEventType::MouseWheel);
            // The wheel delta keeps its raw 16 bits and is read back as signed.
            e.put_u16(14, m.button_data);
            events_.push_back(e);
        }
    } else if (packet.header.type == rawinput::kTypeKeyboard) {
        if (size < sizeof(rawinput::PacketHeader) + sizeof(rawinput::KeyboardPacket)) return;
        const auto& k = packet.data.keyboard;
        // No key state is kept, so a repeated down packet makes another KeyDown. The make code is
        // cut to its low byte; the extended-key prefix travels in the flags byte.
        auto e = next_record((k.flags & rawinput::kKeyBreak) ? InputEventType::KeyUp : InputEventType::KeyDown);
        e.put_u16(12, k.virtual_key);
        e.bytes[14] = static_cast<std::uint8_t>(k.make_code);
        e.bytes[15] = static_cast<std::uint8_t>(k.flags);
        events_.push_back(e);
    }
}

}  // namespace tw
