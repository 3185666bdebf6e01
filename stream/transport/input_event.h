#pragma once
// The 28-byte input record that local input produces and the InputSender
// seals: the plaintext of an input datagram, sent exactly as it stands.
//
// Layout, little-endian:
//   0      version (always 1)        1      type (InputEventType)
//   2..3   sequence (written when sealed)
//   4..11  time, microseconds of now_us when produced
//   12..27 payload, by type (unused bytes zero)
#include <array>
#include <cstddef>
#include <cstdint>

namespace tw {

enum class InputEventType : std::uint8_t {
    MouseMove = 0,         // i16 dx @12, i16 dy @14, u8 buttons @16
    MouseButtons = 1,      // u8 buttons @16 (the complete state)
    MouseWheel = 2,        // i16 delta @14, 120 per notch, positive away from the player
    KeyDown = 3,           // u16 virtual key @12, u8 scan @14, u8 raw flags @15 (bit 1 = E0)
    KeyUp = 4,             // as KeyDown
    KeyframeRequest = 7,   // no payload
    LinkStats = 8,         // see make_link_stats
    PointerAbsolute = 9,   // u16 x @12, u16 y @14 (0..65535 across the picture), u8 buttons @16
    CursorFeedback = 10,   // u8 drawing @12, u32 requested shape id @16
};

// Buttons byte of the pointer records.
namespace input_buttons {
inline constexpr std::uint8_t kLeft = 0x01;
inline constexpr std::uint8_t kRight = 0x02;
inline constexpr std::uint8_t kMiddle = 0x04;
}  // namespace input_buttons

inline constexpr std::uint8_t kInputEventVersion = 1;
inline constexpr std::size_t kInputEventSize = 28;
inline constexpr std::size_t kInputButtonsOffset = 16;

struct InputEvent {
    std::array<std::uint8_t, kInputEventSize> bytes{};

    std::uint8_t version() const { return bytes[0]; }
    std::uint8_t type() const { return bytes[1]; }
    std::uint16_t sequence() const { return u16(2); }
    std::uint64_t time_us() const;
    // The buttons byte of the pointer types (MouseMove, MouseButtons, PointerAbsolute).
    std::uint8_t buttons() const { return bytes[kInputButtonsOffset]; }

    void set_sequence(std::uint16_t v) { put_u16(2, v); }
    void set_time_us(std::uint64_t v);
    void set_buttons(std::uint8_t v) { bytes[kInputButtonsOffset] = v; }

    std::uint16_t u16(std::size_t offset) const {
        return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
    }
    std::int16_t i16(std::size_t offset) const { return static_cast<std::int16_t>(u16(offset)); }
    std::uint32_t u32(std::size_t offset) const;
    void put_u16(std::size_t offset, std::uint16_t v) {
        bytes[offset] = static_cast<std::uint8_t>(v);
        bytes[offset + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void put_i16(std::size_t offset, std::int16_t v) { put_u16(offset, static_cast<std::uint16_t>(v)); }
    void put_u32(std::size_t offset, std::uint32_t v);

    bool operator==(const InputEvent&) const = default;
};
static_assert(sizeof(InputEvent) == kInputEventSize, "InputEvent goes on the wire as it stands");

// A record of the given type: version 1, sequence 0, the given time, zero payload.
InputEvent make_input_event(InputEventType type, std::uint64_t time_us);
// dx and dy are clamped to the i16 range.
InputEvent make_mouse_move(std::int32_t dx, std::int32_t dy, std::uint8_t buttons, std::uint64_t time_us);
InputEvent make_mouse_buttons(std::uint8_t buttons, std::uint64_t time_us);
InputEvent make_mouse_wheel(std::int16_t delta, std::uint64_t time_us);
InputEvent make_key(bool down, std::uint16_t virtual_key, std::uint8_t scan, std::uint8_t flags, std::uint64_t time_us);
InputEvent make_pointer_absolute(std::uint16_t x, std::uint16_t y, std::uint8_t buttons, std::uint64_t time_us);
InputEvent make_cursor_feedback(bool drawing, std::uint32_t shape_id, std::uint64_t time_us);

// The pointer types carry a buttons byte; the others do not.
bool input_event_has_buttons(std::uint8_t type);

// Clamps to the i16 range.
std::int16_t clamp_i16(std::int64_t v);

}  // namespace tw
