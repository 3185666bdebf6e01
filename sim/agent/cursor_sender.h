#pragma once
// The agent's side of the client cursor: builds the pointer state and the
// cursor shapes as cursor datagrams (media kind 3, sealed with the video key)
// and sends them to the engine's video socket. Written from the wire
// description, apart from the engine's own parser.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::sim {

// A cursor image: RGBA bytes, rows from the top.
struct SimCursorImage {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hot_x = 0;
    std::uint16_t hot_y = 0;
    std::vector<std::uint8_t> rgba;
};

// Run-length code over RGBA pixels: control byte c, n = (c & 0x7F) + 1; bit 7
// set: one pixel repeated n times; clear: n pixels as they stand.
std::vector<std::uint8_t> rle_encode_rgba(const std::vector<std::uint8_t>& rgba);
// FNV-1a 32 over width, height, hot x, hot y (u16 LE each) and the pixels; 0 becomes 1.
std::uint32_t cursor_image_id(const SimCursorImage& image);

// The 20-byte state payload.
std::vector<std::uint8_t> cursor_state_payload(bool visible, std::uint32_t shape_id, std::int32_t x, std::int32_t y,
                                               std::uint16_t screen_w, std::uint16_t screen_h);
// The shape's fragment payloads (24-byte header and up to 1100 bytes each).
std::vector<std::vector<std::uint8_t>> cursor_shape_payloads(std::uint32_t shape_id, const SimCursorImage& image,
                                                             const std::vector<std::uint8_t>& encoded);

// A whole datagram: the 22-byte media header (kind 3, frame id = sequence)
// and the payload sealed with ChaCha20-Poly1305 (IETF) under the video key,
// the header as associated data.
std::vector<std::uint8_t> seal_cursor_datagram(const std::array<std::uint8_t, 32>& key, std::uint32_t sequence,
                                               const std::vector<std::uint8_t>& payload);

class CursorSender {
public:
    explicit CursorSender(const std::array<std::uint8_t, 32>& video_key);
    ~CursorSender();
    CursorSender(const CursorSender&) = delete;
    CursorSender& operator=(const CursorSender&) = delete;

    // Sends to 127.0.0.1:port from an ephemeral loopback socket.
    bool open(std::uint16_t target_port);

    // Each datagram takes the next sequence number (the media header's frame id).
    std::vector<std::uint8_t> state_datagram(bool visible, std::uint32_t shape_id, std::int32_t x, std::int32_t y,
                                             std::uint16_t screen_w, std::uint16_t screen_h);
    std::vector<std::vector<std::uint8_t>> shape_datagrams(const SimCursorImage& image);

    bool send(const std::vector<std::uint8_t>& datagram);
    bool send_state(bool visible, std::uint32_t shape_id, std::int32_t x, std::int32_t y, std::uint16_t screen_w,
                    std::uint16_t screen_h);
    bool send_shape(const SimCursorImage& image);

    std::uint32_t next_sequence() const { return sequence_; }
    void set_next_sequence(std::uint32_t s) { sequence_ = s; }

private:
    std::array<std::uint8_t, 32> key_;
    std::uint32_t sequence_ = 1;
    int fd_ = -1;
    std::uint16_t target_port_ = 0;
};

}  // namespace tw::sim
