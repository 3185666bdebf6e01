#pragma once
// The agent's repair coding of its media, for the simulator: video frames cut
// into 1162-byte data packets with XOR parity packets (one per group of 8) and
// fountain repair packets, and audio packets regrouped into blocks of four with
// two fountain repair packets each. Datagrams are sealed here with libsodium
// (ChaCha20-Poly1305 IETF, the 22-byte header as associated data). Written from
// the wire description, apart from the engine's reassembly code.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tw::sim {

inline constexpr std::size_t kVideoPacketPayload = 1162;
inline constexpr std::uint32_t kVideoMaxPackets = 4096;
inline constexpr std::size_t kAudioMaxPacket = 1146;

// One media datagram before sealing: the header fields and the plaintext.
struct SimMediaPacket {
    std::uint32_t kind = 0;  // 1 video, 2 audio
    std::uint32_t frame_id = 0;
    std::uint16_t packet_index = 0;
    std::uint16_t packet_count = 0;
    std::uint8_t flags = 0;
    std::uint8_t symbol_id = 0;
    std::vector<std::uint8_t> payload;

    bool video_repair() const { return (flags & 0x02) != 0; }
    bool audio_repair() const { return (flags & 0x20) != 0; }
};

struct VideoFecOptions {
    // One XOR parity packet per group of 8 data packets (symbol id 0x80 | group; groups 0..127).
    bool xor_parity = false;
    // Fountain repair packets with symbol ids 0 .. n-1 (n at most 128); not for one-packet frames.
    std::uint32_t fountain_symbols = 0;
};

// The datagrams of one frame: data packets in index order, then the XOR parity
// packets in group order, then the fountain symbols. Nothing when the frame
// needs more than 4096 packets.
std::vector<SimMediaPacket> packetize_video_frame(std::uint32_t frame_id, const std::vector<std::uint8_t>& frame,
                                                  bool keyframe, const VideoFecOptions& options);

// Audio with parity: each Opus packet goes out as a data packet; once the
// fourth packet of a block (sequence = base + 3, base a multiple of 4) is
// added and the whole block was seen, its two repair packets follow.
class AudioParityEncoder {
public:
    // The packets to send for this Opus packet (1 .. 1146 bytes), in order.
    std::vector<SimMediaPacket> add(std::uint32_t sequence, const std::vector<std::uint8_t>& opus);

private:
    std::optional<std::uint32_t> block_base_;
    std::array<std::vector<std::uint8_t>, 4> block_{};
    std::array<bool, 4> have_{};
};

// The two repair packets (repair index 0 and 1) of the block starting at base.
std::vector<SimMediaPacket> audio_block_repairs(std::uint32_t base, const std::array<std::vector<std::uint8_t>, 4>& packets);

// The sealed datagram; header bytes 14..21 carry `opaque` (authenticated, never read by the engine).
std::vector<std::uint8_t> seal_media_packet(const std::array<std::uint8_t, 32>& key, const SimMediaPacket& packet,
                                            std::uint64_t opaque = 0);

}  // namespace tw::sim
