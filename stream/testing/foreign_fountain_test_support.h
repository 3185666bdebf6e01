#pragma once
// A fountain code that is not the one the build links, standing in for an
// agent whose encoder differs from the engine's: systematic like ours, but its
// repair block `id` over source blocks 0 .. N-1 is
//   sum over j of g^((7 * id + 3 * j) mod 255) * block j      in GF(2^8),
// with g = 2 and the field polynomial 0x11D. Its blocks go into the agent
// simulator's video and audio packets in place of the linked code's.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/agent/media_fec.h"

namespace tw::testing {

inline std::uint8_t foreign_gf_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    while (b != 0) {
        if (b & 1) r ^= a;
        const bool carry = (a & 0x80) != 0;
        a = static_cast<std::uint8_t>(a << 1);
        if (carry) a ^= 0x1D;
        b >>= 1;
    }
    return r;
}

inline std::uint8_t foreign_coefficient(std::uint32_t id, std::uint32_t j) {
    const std::uint32_t e = (7ull * id + 3ull * j) % 255;
    std::uint8_t x = 1;
    for (std::uint32_t i = 0; i < e; ++i) x = foreign_gf_mul(x, 2);
    return x;
}

// Repair block `id` of the source blocks, each taken as zero padded to `block_bytes`.
inline std::vector<std::uint8_t> foreign_repair_block(const std::vector<std::vector<std::uint8_t>>& sources,
                                                      std::uint32_t id, std::size_t block_bytes) {
    std::vector<std::uint8_t> out(block_bytes, 0);
    for (std::uint32_t j = 0; j < sources.size(); ++j) {
        const std::uint8_t c = foreign_coefficient(id, j);
        for (std::size_t i = 0; i < sources[j].size() && i < block_bytes; ++i)
            out[i] ^= foreign_gf_mul(c, sources[j][i]);
    }
    return out;
}

// The simulator's datagrams of one video frame with every fountain symbol
// re-encoded by the foreign code (data packets and XOR parity unchanged).
inline std::vector<sim::SimMediaPacket> foreign_video_frame(std::uint32_t frame_id,
                                                            const std::vector<std::uint8_t>& frame, bool keyframe,
                                                            const sim::VideoFecOptions& options) {
    auto packets = sim::packetize_video_frame(frame_id, frame, keyframe, options);
    std::vector<std::vector<std::uint8_t>> sources;
    for (const auto& p : packets)
        if (!p.video_repair()) sources.push_back(p.payload);
    const auto k = static_cast<std::uint32_t>(sources.size());
    for (auto& p : packets)
        if (p.video_repair() && (p.symbol_id & 0x80) == 0)
            p.payload = foreign_repair_block(sources, k + p.symbol_id, sim::kVideoPacketPayload);
    return packets;
}

// The two audio repair packets of a block with their blocks (after the
// 16-byte header, symbol size S) re-encoded by the foreign code as ids 4 and 5.
inline std::vector<sim::SimMediaPacket> foreign_audio_repairs(std::uint32_t base,
                                                              const std::array<std::vector<std::uint8_t>, 4>& data) {
    auto repairs = sim::audio_block_repairs(base, data);
    const std::vector<std::vector<std::uint8_t>> sources(data.begin(), data.end());
    for (auto& r : repairs) {
        const std::size_t s = r.payload.size() - 16;
        const auto block = foreign_repair_block(sources, 4u + r.packet_index, s);
        std::copy(block.begin(), block.end(), r.payload.begin() + 16);
    }
    return repairs;
}

}  // namespace tw::testing
