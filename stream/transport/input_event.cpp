/*
 * Writes and reads the 28-byte input record one byte at a time with shifts, so the little-endian
 * layout does not depend on the host's byte order. Each record starts in make_input_event, which
 * fills in version, type and time over a zeroed array; the other builders then add their payload
 * at fixed offsets. Bytes a type does not use therefore stay zero, and so does the sequence until
 * the record is sealed.
 */
#include "transport/input_event.h"

#include <algorithm>
#include <limits>

namespace tw {

// Starts at byte 11, the most significant, and shifts down to byte 4, undoing set_time_us.
std::uint64_t InputEvent::time_us() const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[4 + static_cast<std::size_t>(i)];
    return v;
}

void InputEvent::set_time_us(std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) bytes[4 + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The offset is not checked: offset + 3 must stay below 28.
std::uint32_t InputEvent::u32(std::size_t offset) const {
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

void InputEvent::put_u32(std::size_t offset, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Saturates instead of wrapping: 40000 becomes 32767, where a plain cast would give -25536 and
// reverse the movement.
std::int16_t clamp_i16(std::int64_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int16_t>::min(),
                                                               std::numeric_limits<std::int16_t>::max()));
}

InputEvent make_input_event(InputEventType type, std::uint64_t time_us) {
    InputEvent e;
    e.bytes[0] = kInputEventVersion;
    e.bytes[1] = static_cast<std::uint8_t>(type);
    e.set_time_us(time_us);
    return e;
}

InputEvent make_mouse_move(std::int32_t dx, std::int32_t dy, std::uint8_t buttons, std::uint64_t time_us) {
    auto e = make_input_event(InputEventType::MouseMove, time_us);
    e.put_i16(12, clamp_i16(dx));
    e.put_i16(14, clamp_i16(dy));
    e.set_buttons(buttons);
    return e;
}

InputEvent make_mouse_buttons(std::uint8_t buttons, std::uint64_t time_us) {
    auto e = make_input_event(InputEventType::MouseButtons, time_us);
    e.set_buttons(buttons);
    return e;
}

// The delta sits at 14, where a move keeps dy; bytes 12 and 13 stay zero.
InputEvent make_mouse_wheel(std::int16_t delta, std::uint64_t time_us) {
    auto e = make_input_event(InputEventType::MouseWheel, time_us);
    e.put_i16(14, delta);
    return e;
}

// Down and up records differ in the type byte alone, so a release can be matched to its press by
// the payload.
InputEvent make_key(bool down, std::uint16_t virtual_key, std::uint8_t scan, std::uint8_t flags,
                    std::uint64_t time_us) {
    auto e = make_input_event(down ? InputEventType::KeyDown : InputEventType::KeyUp, time_us);
    e.put_u16(12, virtual_key);
    e.bytes[14] = scan;
    e.bytes[15] = flags;
    return e;
}

InputEvent make_pointer_absolute(std::uint16_t x, std::uint16_t y, std::uint8_t buttons, std::uint64_t time_us) {
    auto e = make_input_event(InputEventType::PointerAbsolute, time_us);
    e.put_u16(12, x);
    e.put_u16(14, y);
    e.set_buttons(buttons);
    return e;
}

InputEvent make_cursor_feedback(bool drawing, std::uint32_t shape_id, std::uint64_t time_us) {
    auto e = make_input_event(InputEventType::CursorFeedback, time_us);
    e.bytes[12] = drawing ? 1 : 0;
    e.put_u32(16, shape_id);
    return e;
}

// Takes the raw type byte, so a value outside the enum simply gives false.
bool input_event_has_buttons(std::uint8_t type) {
    return type == static_cast<std::uint8_t>(InputEventType::MouseMove) ||
           type == static_cast<std::uint8_t>(InputEventType::MouseButtons) ||
           type == static_cast<std::uint8_t>(InputEventType::PointerAbsolute);
}

}  // namespace tw
