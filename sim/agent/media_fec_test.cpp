/*
 * Checks the packets and sealed datagrams of the media coding against values worked out
 * independently. The video tests join, XOR or decode packets back to the original frame, and the
 * audio test follows one complete block through the encoder and recovers two lost packets.
 * Recovery goes straight to the wirehair library and opening straight to libsodium, so an error in
 * the coding cannot cancel itself out. Generators have fixed seeds, which makes each run use the
 * same data.
 */
#include "sim/agent/media_fec.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include <wirehair/wirehair.h>

namespace tw::sim {
namespace {

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

TEST(SimVideoFec, EveryPacketButTheLastIsFull) {
    std::mt19937 rng(1);
    // Covers both sides of the packet boundary, the largest frame accepted and an empty one. 3000
    // bytes are two full packets and 3000 - 2 * 1162 = 676 left over.
    const struct {
        std::size_t bytes;
        std::size_t packets;
        std::size_t last;
    } cases[] = {{1, 1, 1}, {1162, 1, 1162}, {1163, 2, 1}, {3000, 3, 676}, {1162 * 4096, 4096, 1162}, {0, 1, 0}};
    for (const auto& c : cases) {
        const auto frame = random_bytes(rng, c.bytes);
        const auto packets = packetize_video_frame(77, frame, true, {});
        ASSERT_EQ(packets.size(), c.packets) << c.bytes;
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const auto& p = packets[i];
            EXPECT_EQ(p.kind, 1u);
            EXPECT_EQ(p.frame_id, 77u);
            EXPECT_EQ(p.packet_index, i);
            EXPECT_EQ(p.packet_count, c.packets);
            EXPECT_EQ(p.flags, 0x01);
            EXPECT_EQ(p.payload.size(), i + 1 == packets.size() ? c.last : kVideoPacketPayload);
            // Joining the payloads in index order must give the frame back, which also catches
            // bytes swapped between packets of the right size.
            joined.insert(joined.end(), p.payload.begin(), p.payload.end());
        }
        EXPECT_EQ(joined, frame);
    }
    // One byte over the limit would need a 4097th packet, so nothing is returned.
    EXPECT_TRUE(packetize_video_frame(1, std::vector<std::uint8_t>(1162 * 4096 + 1), false, {}).empty());
}

TEST(SimVideoFec, XorParityPerGroupOfEight) {
    std::mt19937 rng(2);
    const auto frame = random_bytes(rng, 1162 * 17 + 5);  // 18 packets: groups of 8, 8 and 2
    const auto packets = packetize_video_frame(5, frame, false, {true, 0});
    ASSERT_EQ(packets.size(), 18u + 3u);
    for (std::size_t g = 0; g < 3; ++g) {
        const auto& parity = packets[18 + g];
        EXPECT_EQ(parity.flags, 0x02);
        EXPECT_EQ(parity.symbol_id, 0x80 | g);
        EXPECT_EQ(parity.packet_count, 18);
        // Starts at full size because each group here has a full packet. The last group pairs
        // packet 16 with the 5-byte packet 17, so from its sixth byte on the parity equals packet
        // 16.
        std::vector<std::uint8_t> want(kVideoPacketPayload, 0);
        for (std::size_t i = 8 * g; i < std::min<std::size_t>(8 * g + 8, 18); ++i)
            for (std::size_t b = 0; b < packets[i].payload.size(); ++b) want[b] ^= packets[i].payload[b];
        EXPECT_EQ(parity.payload, want) << "group " << g;
    }
}

TEST(SimVideoFec, FountainSymbolsRebuildLostPackets) {
    // The test uses the wirehair decoder directly, and the library must be initialised before
    // that.
    ASSERT_EQ(wirehair_init(), Wirehair_Success);
    std::mt19937 rng(3);
    const auto frame = random_bytes(rng, 1162 * 9 + 100);  // 10 packets
    const auto packets = packetize_video_frame(9, frame, true, {false, 4});
    ASSERT_EQ(packets.size(), 14u);
    for (std::size_t s = 0; s < 4; ++s) {
        EXPECT_EQ(packets[10 + s].symbol_id, s);
        // Keyframe bit 0x01 together with repair bit 0x02.
        EXPECT_EQ(packets[10 + s].flags, 0x03);
        EXPECT_EQ(packets[10 + s].payload.size(), kVideoPacketPayload);
    }
    // Lose packets 2, 5 and 9 (the short last one); rebuild from symbols 1..3
    // (and symbol 0 in the rare case three blocks for three holes are not enough).
    WirehairCodec dec = wirehair_decoder_create(nullptr, 10 * 1162, 1162);
    WirehairResult r = Wirehair_NeedMore;
    for (std::size_t i = 0; i < 10; ++i) {
        // Packet 9 holds just 100 bytes, while the call below hands over 1162; if it were not
        // skipped, it would first have to be padded.
        if (i == 2 || i == 5 || i == 9) continue;
        r = wirehair_decode(dec, static_cast<unsigned>(i), packets[i].payload.data(), 1162);
    }
    // Stops as soon as the decoder reports success, so symbol 0 is fed only if the other three did
    // not suffice.
    for (std::size_t s : {1, 2, 3, 0}) {
        if (r == Wirehair_Success) break;
        // The decoder wants the block id, which is the 10 data packets plus the symbol id: 11, 12
        // and 13 first.
        r = wirehair_decode(dec, 10 + packets[10 + s].symbol_id, packets[10 + s].payload.data(), 1162);
    }
    ASSERT_EQ(r, Wirehair_Success);
    std::vector<std::uint8_t> message(10 * 1162);
    ASSERT_EQ(wirehair_recover(dec, message.data(), message.size()), Wirehair_Success);
    wirehair_free(dec);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), message.begin()));
    // The frame has 9 * 1162 + 100 = 10558 bytes, so the last 1062 of the 11620 recovered must be
    // the zero padding.
    EXPECT_TRUE(std::all_of(message.begin() + static_cast<std::ptrdiff_t>(frame.size()), message.end(),
                            [](std::uint8_t b) { return b == 0; }));
    // One-packet frames carry no fountain symbols; at most 128 symbols.
    EXPECT_EQ(packetize_video_frame(1, random_bytes(rng, 10), false, {false, 5}).size(), 1u);
    // 3000 bytes make three data packets, and the 500 symbols requested are cut to 128.
    EXPECT_EQ(packetize_video_frame(1, random_bytes(rng, 3000), false, {false, 500}).size(), 3u + 128u);
}

TEST(SimAudioFec, RepairsFollowTheFourthPacketOfACompleteBlock) {
    ASSERT_EQ(wirehair_init(), Wirehair_Success);
    std::mt19937 rng(4);
    AudioParityEncoder enc;
    std::array<std::vector<std::uint8_t>, 4> block;
    // 102 and 103 belong to a block whose start was not seen: no repairs.
    EXPECT_EQ(enc.add(102, random_bytes(rng, 50)).size(), 1u);
    // 103 is the fourth position of block 100, but positions 0 and 1 were never added, so the data
    // packet goes out alone.
    EXPECT_EQ(enc.add(103, random_bytes(rng, 50)).size(), 1u);
    std::vector<SimMediaPacket> last;
    for (std::uint32_t s = 104; s < 108; ++s) {
        // Gives lengths of 120, 60, 90 and 120 bytes, so the block has padded slots as well as
        // full ones.
        block[s - 104] = random_bytes(rng, 60 + 30 * (s % 3));
        last = enc.add(s, block[s - 104]);
        EXPECT_EQ(last[0].frame_id, s);
        EXPECT_EQ(last[0].packet_count, 1);
        EXPECT_EQ(last[0].flags, 0);
        EXPECT_EQ(last[0].payload, block[s - 104]);
    }
    // The result of adding 107: its own data packet, then the two repairs.
    ASSERT_EQ(last.size(), 3u);
    std::size_t s_bytes = 0;
    for (const auto& p : block) s_bytes = std::max(s_bytes, p.size());
    for (std::uint8_t r = 0; r < 2; ++r) {
        const auto& rep = last[1 + r];
        EXPECT_EQ(rep.frame_id, 104u);
        EXPECT_EQ(rep.packet_index, r);
        EXPECT_EQ(rep.packet_count, 4);
        EXPECT_EQ(rep.flags, 0x20);
        // A 16-byte prefix and one 120-byte fountain block.
        ASSERT_EQ(rep.payload.size(), 16 + s_bytes);
        EXPECT_EQ(u16(rep.payload.data()), s_bytes);
        EXPECT_EQ(rep.payload[2], 4);
        EXPECT_EQ(rep.payload[3], 2);
        EXPECT_EQ(rep.payload[4], r);
        EXPECT_EQ(rep.payload[5], 1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(u16(rep.payload.data() + 8 + 2 * i), block[i].size());
    }
    // Packets 0 and 2 lost: rebuilt from 1, 3 and both repairs.
    const auto S = static_cast<std::uint32_t>(s_bytes);
    WirehairCodec dec = wirehair_decoder_create(nullptr, 4 * S, S);
    std::vector<std::uint8_t> padded(S);
    for (int i : {1, 3}) {
        // The encoder worked on zero-padded slots, so the 60-byte packet 1 must be padded to 120
        // as well. Clearing first removes what the previous packet left behind.
        std::fill(padded.begin(), padded.end(), 0);
        std::copy(block[i].begin(), block[i].end(), padded.begin());
        EXPECT_EQ(wirehair_decode(dec, static_cast<unsigned>(i), padded.data(), S), Wirehair_NeedMore);
    }
    // Repairs are blocks 4 and 5, found after the 16-byte prefix. Four blocks are the least that
    // can rebuild four, so the third still reports that more are needed.
    EXPECT_EQ(wirehair_decode(dec, 4, last[1].payload.data() + 16, S), Wirehair_NeedMore);
    ASSERT_EQ(wirehair_decode(dec, 5, last[2].payload.data() + 16, S), Wirehair_Success);
    std::vector<std::uint8_t> message(4 * S);
    ASSERT_EQ(wirehair_recover(dec, message.data(), message.size()), Wirehair_Success);
    wirehair_free(dec);
    // Slot 2 starts at byte 240; only the packet's own 90 bytes are compared, not its padding.
    for (int i : {0, 2})
        EXPECT_TRUE(std::equal(block[i].begin(), block[i].end(), message.begin() + i * S)) << i;
}

TEST(SimMediaSeal, HeaderInTheClearPayloadSealedWithHeaderAsAssociatedData) {
    ASSERT_GE(sodium_init(), 0);
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // One value without bit 0x20 and one with it, to go through both forms of the nonce.
    for (std::uint8_t flags : {std::uint8_t{0x03}, std::uint8_t{0x20}}) {
        SimMediaPacket p;
        p.kind = 2;
        // Four different bytes show the order on the wire: the header expected below has them as
        // 4, 3, 2, 1.
        p.frame_id = 0x01020304;
        p.packet_index = 1;
        p.packet_count = 4;
        p.flags = flags;
        p.symbol_id = 9;
        p.payload = {1, 2, 3, 4, 5};
        const auto d = seal_media_packet(key, p, 0x1122334455667788ull);
        ASSERT_EQ(d.size(), 22u + 5u + 16u);
        const std::uint8_t header[14] = {2, 0, 0, 0, 4, 3, 2, 1, 1, 0, 4, 0, flags, 9};
        EXPECT_TRUE(std::equal(header, header + 14, d.begin()));
        // The opaque value is little-endian too, so its lowest byte comes first.
        EXPECT_EQ(d[14], 0x88);
        std::uint8_t nonce[12] = {};
        // Taken from the datagram, not from the packet, which shows that the clear header and the
        // flag are enough to rebuild the nonce.
        std::copy(d.begin(), d.begin() + 10, nonce);
        if (flags & 0x20) {
            nonce[10] = 0x5A;
            nonce[11] = 0xA5;
        }
        std::uint8_t plain[5];
        unsigned long long n = 0;
        // Passing all 22 header bytes as associated data makes this fail if any of them, the
        // opaque ones included, differs from what was sealed.
        ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(plain, &n, nullptr, d.data() + 22, d.size() - 22, d.data(),
                                                            22, nonce, key.data()),
                  0);
        EXPECT_EQ(std::vector<std::uint8_t>(plain, plain + n), p.payload);
    }
}

}  // namespace
}  // namespace tw::sim
