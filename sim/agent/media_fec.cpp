/*
 * Builds the simulator's media datagrams with the extra packets that let a receiver rebuild lost
 * ones. packetize_video_frame() and AudioParityEncoder::add() produce plain packets in sending
 * order, both taking their fountain repairs from fountain_blocks(). seal_media_packet() then turns
 * one such packet into a header and encrypted payload. The audio encoder keeps state for one block
 * of four at a time, while the other functions keep none. sodium_init() is not called here, and
 * libsodium expects it to have run before sealing.
 */
#include "sim/agent/media_fec.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "fec/fountain.h"

namespace tw::sim {
namespace {

constexpr std::uint8_t kKeyframeFlag = 0x01;
constexpr std::uint8_t kVideoRepairFlag = 0x02;
constexpr std::uint8_t kSecondDomainFlag = 0x20;
// The nonce-domain tag the agent and the engine share for audio parity packets.
constexpr std::uint8_t kNonceDomainTag[2] = {0x5A, 0xA5};
// Kind 4, frame id 4, index 2, count 2, flags 1, symbol id 1 and opaque 8 bytes.
constexpr std::size_t kHeaderBytes = 22;

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Fountain repair blocks `first` .. `first + count - 1` of a message cut into `block`-byte blocks.
std::vector<std::vector<std::uint8_t>> fountain_blocks(const std::vector<std::uint8_t>& message, std::uint32_t block,
                                                       std::uint32_t first, std::uint32_t count) {
    // Comes back empty when no encoder can be made and short when an encode fails, so callers loop
    // over the size returned, not over count.
    std::vector<std::vector<std::uint8_t>> out;
    auto enc = fec::FountainEncoder::create(message.data(), message.size(), block);
    if (!enc) return out;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> b(block);
        std::uint32_t written = 0;
        if (!enc->encode(first + i, b.data(), block, written)) break;
        b.resize(written);
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace

std::vector<SimMediaPacket> packetize_video_frame(std::uint32_t frame_id, const std::vector<std::uint8_t>& frame,
                                                  bool keyframe, const VideoFecOptions& options) {
    std::vector<SimMediaPacket> out;
    // Rounds up: 1162 bytes need one packet and 1163 need two. An empty frame still yields one
    // packet, with no payload.
    const std::size_t k = frame.empty() ? 1 : (frame.size() + kVideoPacketPayload - 1) / kVideoPacketPayload;
    if (k > kVideoMaxPackets) return out;
    const auto count = static_cast<std::uint16_t>(k);
    const std::uint8_t base_flags = keyframe ? kKeyframeFlag : 0;
    for (std::size_t i = 0; i < k; ++i) {
        SimMediaPacket p;
        p.kind = 1;
        p.frame_id = frame_id;
        p.packet_index = static_cast<std::uint16_t>(i);
        p.packet_count = count;
        p.flags = base_flags;
        const std::size_t from = i * kVideoPacketPayload;
        const std::size_t to = std::min(frame.size(), from + kVideoPacketPayload);
        p.payload.assign(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.begin() + static_cast<std::ptrdiff_t>(to));
        out.push_back(std::move(p));
    }
    auto repair_packet = [&](std::uint8_t symbol, std::vector<std::uint8_t> payload) {
        SimMediaPacket p;
        p.kind = 1;
        p.frame_id = frame_id;
        // Repairs leave the index at 0 and are told apart by symbol_id; packet_count stays the
        // number of data packets, which a decoder needs to size the message.
        p.packet_index = 0;
        p.packet_count = count;
        p.flags = base_flags | kVideoRepairFlag;
        p.symbol_id = symbol;
        p.payload = std::move(payload);
        return p;
    };
    if (options.xor_parity) {
        // The group number has the seven bits below 0x80 in the symbol id, so parity covers at
        // most the first 128 * 8 = 1024 data packets.
        for (std::size_t g = 0; g < 128 && 8 * g < k; ++g) {
            std::vector<std::uint8_t> parity;
            for (std::size_t i = 8 * g; i < std::min(8 * g + 8, k); ++i) {
                const auto& data = out[i].payload;
                // A shorter packet counts as padded with zeros. A last group holding just one
                // 5-byte packet therefore gets a 5-byte parity equal to that packet.
                if (data.size() > parity.size()) parity.resize(data.size(), 0);
                for (std::size_t b = 0; b < data.size(); ++b) parity[b] ^= data[b];
            }
            out.push_back(repair_packet(static_cast<std::uint8_t>(0x80 | g), std::move(parity)));
        }
    }
    // The cap keeps fountain ids at 0..127, clear of the XOR ids that start at 0x80.
    const std::uint32_t symbols = std::min<std::uint32_t>(options.fountain_symbols, 128);
    if (symbols > 0 && k >= 2) {
        // The message is the data packets, each padded with zeros to 1162 bytes.
        std::vector<std::uint8_t> message(k * kVideoPacketPayload, 0);
        if (!frame.empty()) std::memcpy(message.data(), frame.data(), frame.size());
        // Block ids 0..k-1 stand for the data packets themselves, so repairs start at k: with 10
        // data packets, symbol 1 is block 11.
        const auto blocks = fountain_blocks(message, kVideoPacketPayload, static_cast<std::uint32_t>(k), symbols);
        for (std::uint32_t s = 0; s < blocks.size(); ++s)
            out.push_back(repair_packet(static_cast<std::uint8_t>(s), blocks[s]));
    }
    return out;
}

std::vector<SimMediaPacket> audio_block_repairs(std::uint32_t base,
                                                const std::array<std::vector<std::uint8_t>, 4>& packets) {
    std::size_t s = 0;
    for (const auto& p : packets) s = std::max(s, p.size());
    std::vector<SimMediaPacket> out;
    // With the 16-byte prefix added below, the longest packet of 1146 bytes makes a payload of
    // 1162, the same as a full video packet.
    if (s == 0 || s > kAudioMaxPacket) return out;
    // Each packet gets a slot as long as the longest one, with zeros after its end. The true
    // lengths are written into the prefix so a receiver can trim a rebuilt slot.
    std::vector<std::uint8_t> message(4 * s, 0);
    for (std::size_t i = 0; i < 4; ++i)
        if (!packets[i].empty()) std::memcpy(message.data() + i * s, packets[i].data(), packets[i].size());
    const auto blocks = fountain_blocks(message, static_cast<std::uint32_t>(s), 4, 2);
    for (std::uint8_t r = 0; r < blocks.size(); ++r) {
        SimMediaPacket p;
        p.kind = 2;
        p.frame_id = base;
        p.packet_index = r;
        p.packet_count = 4;
        p.flags = kSecondDomainFlag;
        // Bytes 6 and 7 of the prefix stay zero; the four lengths take bytes 8..15.
        p.payload.assign(16, 0);
        put_u16(p.payload.data(), static_cast<std::uint16_t>(s));
        p.payload[2] = 4;  // data packets per block
        p.payload[3] = 2;  // repair packets per block
        p.payload[4] = r;
        p.payload[5] = 1;  // version
        for (std::size_t i = 0; i < 4; ++i)
            put_u16(p.payload.data() + 8 + 2 * i, static_cast<std::uint16_t>(packets[i].size()));
        p.payload.insert(p.payload.end(), blocks[r].begin(), blocks[r].end());
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<SimMediaPacket> AudioParityEncoder::add(std::uint32_t sequence, const std::vector<std::uint8_t>& opus) {
    std::vector<SimMediaPacket> out;
    SimMediaPacket data;
    data.kind = 2;
    data.frame_id = sequence;
    data.packet_index = 0;
    data.packet_count = 1;
    data.payload = opus;
    out.push_back(std::move(data));

    // Sequence 107 gives base 104. Any change of base, forwards or backwards, drops what was
    // gathered for the previous block.
    const std::uint32_t base = sequence - sequence % 4;
    if (!block_base_ || *block_base_ != base) {
        block_base_ = base;
        block_ = {};
        have_ = {};
    }
    block_[sequence % 4] = opus;
    have_[sequence % 4] = true;
    // Tested only when the fourth position is added: 104, 105, 107, 106 sends no repairs. The
    // block is kept afterwards, so adding 107 again repeats them.
    if (sequence % 4 == 3 && std::all_of(have_.begin(), have_.end(), [](bool b) { return b; })) {
        auto repairs = audio_block_repairs(base, block_);
        out.insert(out.end(), repairs.begin(), repairs.end());
    }
    return out;
}

std::vector<std::uint8_t> seal_media_packet(const std::array<std::uint8_t, 32>& key, const SimMediaPacket& packet,
                                            std::uint64_t opaque) {
    std::vector<std::uint8_t> out(kHeaderBytes + packet.payload.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
    std::uint8_t* h = out.data();
    put_u32(h, packet.kind);
    put_u32(h + 4, packet.frame_id);
    put_u16(h + 8, packet.packet_index);
    put_u16(h + 10, packet.packet_count);
    h[12] = packet.flags;
    h[13] = packet.symbol_id;
    for (int i = 0; i < 8; ++i) h[14 + i] = static_cast<std::uint8_t>(opaque >> (8 * i));
    std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    // The first ten header bytes are kind, frame id and packet index. Audio repair 0 of block 104
    // shares all three with data packet 104, so the tag in the last two bytes is what gives them
    // different nonces under the same key.
    std::memcpy(nonce, h, 10);
    if (packet.flags & kSecondDomainFlag) {
        nonce[10] = kNonceDomainTag[0];
        nonce[11] = kNonceDomainTag[1];
    }
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kHeaderBytes, &written, packet.payload.data(),
                                              packet.payload.size(), h, kHeaderBytes, nullptr, nonce, key.data());
    // The written count already includes the 16-byte tag.
    out.resize(kHeaderBytes + written);
    return out;
}

}  // namespace tw::sim
