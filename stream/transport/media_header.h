#pragma once
// The 22-byte clear header in front of every media datagram (video, audio,
// cursor), and the nonce rule the agent seals the payload with.
//
// Wire layout, little-endian:
//   0..3   kind (StreamKind)          4..7   frame id / sequence
//   8..9   packet index               10..11 packet count
//   12     flags                      13     repair symbol id
//   14..21 opaque: only authenticated (part of the associated data)
// followed by the ChaCha20-Poly1305 ciphertext and its 16-byte tag.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tw {

inline constexpr std::size_t kMediaHeaderSize = 22;
inline constexpr std::size_t kMediaTagSize = 16;
// The smallest datagram that can carry an authentic (possibly empty) payload.
inline constexpr std::size_t kMediaMinDatagram = kMediaHeaderSize + kMediaTagSize;
inline constexpr std::size_t kMediaNonceSize = 12;
inline constexpr std::size_t kMediaKeySize = 32;

enum class StreamKind : std::uint32_t {
    Video = 1,
    Audio = 2,
    Cursor = 3,
};

namespace media_flags {
inline constexpr std::uint8_t kKeyframe = 0x01;           // the video frame is a keyframe
inline constexpr std::uint8_t kRepair = 0x02;             // a video repair packet
inline constexpr std::uint8_t kSecondNonceDomain = 0x20;  // audio parity packets
}  // namespace media_flags

// The nonce's last two bytes for datagrams in the second nonce domain, so an
// audio parity packet never reuses the nonce of the data packet with the same
// sequence number. The agent uses the same constant.
inline constexpr std::array<std::uint8_t, 2> kMediaNonceDomainTag = {0x5A, 0xA5};

struct MediaHeader {
    std::uint32_t kind = 0;
    std::uint32_t frame_id = 0;
    std::uint16_t packet_index = 0;
    std::uint16_t packet_count = 0;
    std::uint8_t flags = 0;
    std::uint8_t repair_symbol_id = 0;
    std::array<std::uint8_t, 8> opaque{};  // bytes 14..21, never interpreted

    bool is_keyframe() const { return (flags & media_flags::kKeyframe) != 0; }
    bool is_repair() const { return (flags & media_flags::kRepair) != 0; }
    bool in_second_nonce_domain() const { return (flags & media_flags::kSecondNonceDomain) != 0; }
};

namespace media_detail {
inline std::uint32_t load_u32le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t load_u16le(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void store_u32le(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void store_u16le(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
}  // namespace media_detail

// Reads the clear header; false (out untouched) when fewer than 22 bytes are given.
inline bool parse_media_header(const std::uint8_t* data, std::size_t length, MediaHeader& out) {
    if (data == nullptr || length < kMediaHeaderSize) return false;
    using namespace media_detail;
    out.kind = load_u32le(data);
    out.frame_id = load_u32le(data + 4);
    out.packet_index = load_u16le(data + 8);
    out.packet_count = load_u16le(data + 10);
    out.flags = data[12];
    out.repair_symbol_id = data[13];
    for (std::size_t i = 0; i < out.opaque.size(); ++i) out.opaque[i] = data[14 + i];
    return true;
}

// The kind field alone (0 when the datagram is too short to carry a header).
inline std::uint32_t media_kind_of(const std::uint8_t* data, std::size_t length) {
    return (data != nullptr && length >= kMediaHeaderSize) ? media_detail::load_u32le(data) : 0;
}

// Video, audio or cursor; datagrams of any other kind are dropped by the sorters.
inline bool is_known_stream_kind(std::uint32_t kind) {
    return kind == static_cast<std::uint32_t>(StreamKind::Video) || kind == static_cast<std::uint32_t>(StreamKind::Audio) ||
           kind == static_cast<std::uint32_t>(StreamKind::Cursor);
}

// Writes the 22 header bytes (for tests and tools that build datagrams).
inline void write_media_header(const MediaHeader& h, std::uint8_t* out) {
    using namespace media_detail;
    store_u32le(out, h.kind);
    store_u32le(out + 4, h.frame_id);
    store_u16le(out + 8, h.packet_index);
    store_u16le(out + 10, h.packet_count);
    out[12] = h.flags;
    out[13] = h.repair_symbol_id;
    for (std::size_t i = 0; i < h.opaque.size(); ++i) out[14 + i] = h.opaque[i];
}

// The 12-byte nonce of a datagram: header bytes 0..9 as sent, then the
// domain tag when flags bit 5 is set, else two zero bytes.
inline void build_media_nonce(const std::uint8_t* header, std::uint8_t* nonce) {
    for (std::size_t i = 0; i < 10; ++i) nonce[i] = header[i];
    const bool second = (header[12] & media_flags::kSecondNonceDomain) != 0;
    nonce[10] = second ? kMediaNonceDomainTag[0] : 0;
    nonce[11] = second ? kMediaNonceDomainTag[1] : 0;
}

}  // namespace tw
