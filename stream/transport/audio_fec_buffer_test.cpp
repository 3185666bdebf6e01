/*
 * Drives AudioFecBuffer with hand-placed and seeded packet arrivals and compares what gets played,
 * step by step, with what should be. Player installs fake decode, conceal and play callbacks that
 * log into played and payloads; because a packet carries its own sequence number, the log shows
 * order, holes and content. The tests pass the time in, so a deadline is checked by ticking one
 * millisecond before it and then on it. Repairs come from the simulated agent's encoder, and the
 * tests that expect a rebuild start with TW_NEED_FOUNTAIN. The two stream tests at the end work
 * out their expected counters while they choose the losses.
 */
#include "transport/audio_fec_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "sim/agent/media_fec.h"
#include "testing/fountain_need.h"

namespace tw {
namespace {

// Packet content names its sequence number (first 4 bytes), so what reaches
// the "decoder" shows which packet was played; the rest is a pattern.
std::vector<std::uint8_t> packet(std::uint32_t seq, std::size_t len) {
    // Four bytes is the minimum, since the sequence number must fit; a smaller len is raised to 4.
    std::vector<std::uint8_t> v(std::max<std::size_t>(len, 4));
    for (int i = 0; i < 4; ++i) v[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    // The pattern depends on both the sequence and the position, so bytes from a neighbouring
    // packet or a shifted copy show up in a byte comparison.
    for (std::size_t i = 4; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>((seq * 31 + i * 7) % 251);
    return v;
}

// One playback step: a decoded packet (its sequence) or a concealment.
struct Played {
    // Signed and 64 bits wide, so that -1 cannot collide with a 32-bit sequence number.
    std::int64_t seq;  // -1: concealment or silence
    int samples;
    // True when the samples were all zero, which tells the buffer's own silence from the output of
    // the conceal callback.
    bool silence;
    bool operator==(const Played&) const = default;
};
Played decoded(std::uint32_t s, int samples = 480) { return {s, samples, false}; }
Played concealed(int samples = 480) { return {-1, samples, false}; }

// Passed to the Player constructor in place of fec::fountain_init to make the buffer's repairs
// fail.
bool fountain_init_fails() { return false; }

// Test harness around one buffer. The callbacks capture this, so a Player has to stay where it was
// constructed: a copy or a move would leave them pointing at the old object.
struct Player {
    AudioFecBuffer buf;
    std::vector<ReleasedAudio> out;
    std::vector<Played> played;
    std::map<std::uint32_t, std::vector<std::uint8_t>> payloads;  // what the decoder was given
    // A refused packet is not entered in payloads, so that map holds accepted packets only.
    std::set<std::uint32_t> refuse;                               // sequences the decoder fails on
    int decode_samples = 480;
    int conceal_result = 0;  // 0: conceal the requested length; else return this

    explicit Player(fec::FountainInit fountain_init = fec::fountain_init) : buf(fountain_init) {
        buf.decode = [this](const std::uint8_t* p, std::size_t n, float* pcm, int max) {
            if (n < 4) return -1;
            // Reverses the little-endian layout written by packet(). The top byte is widened to
            // unsigned before the shift because a shift by 24 could otherwise reach the sign bit
            // of int.
            const std::uint32_t seq = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
            if (refuse.count(seq)) return -1;
            payloads[seq].assign(p, p + n);
            // The sequence travels through the PCM as a float, which is exact only up to 2^24; the
            // tests stay far below that.
            pcm[0] = static_cast<float>(seq) + 1;  // never 0: silence is all zeros
            return std::min(decode_samples, max);
        };
        // The -1 marker is written even when conceal_result reports that nothing was produced. A
        // step then logged as silence proves that the buffer cleared the samples instead of
        // playing what the callback left behind.
        buf.conceal = [this](float* pcm, int samples) {
            pcm[0] = -1;
            return conceal_result == 0 ? samples : conceal_result;
        };
        buf.play = [this](const float* pcm, int samples) {
            bool zeros = true;
            // Two interleaved channels, matching the buffer's default channel count, hence samples
            // * 2 floats.
            for (int i = 0; i < samples * 2; ++i) zeros = zeros && pcm[i] == 0.0f;
            // Undoes the + 1 of the decode callback: sequence 102 is written as 103.0 and logged
            // as 102. A negative first sample or all zeros is logged as -1.
            played.push_back({pcm[0] < 0 || zeros ? -1 : static_cast<std::int64_t>(pcm[0]) - 1, samples, zeros});
        };
        // The buffer is disabled by default, so it is switched on before the reset that starts
        // each Player.
        buf.enabled = true;
        buf.reset();
    }
    // Pushes and then plays at once, so a test can inspect played directly after the call.
    void data(std::uint32_t seq, const std::vector<std::uint8_t>& bytes, std::uint64_t now) {
        buf.push_data(seq, bytes.data(), bytes.size(), now, out);
        buf.decode_and_play(out);
    }
    void repair(const sim::SimMediaPacket& p, std::uint64_t now) {
        buf.push_repair(p.frame_id, p.packet_index, p.packet_count, p.payload.data(), p.payload.size(), now, out);
        buf.decode_and_play(out);
    }
    // Has no decode_and_play of its own, unlike data() and repair(); the tests expect played to be
    // up to date when the tick returns.
    void tick(std::uint64_t now) { buf.tick(now, out); }
};

struct Block {
    std::uint32_t base = 0;
    std::array<std::vector<std::uint8_t>, 4> data;
    std::vector<sim::SimMediaPacket> repairs;
};

// Builds a block with real repair packets. The base should be a multiple of four, because the
// buffer is expected to refuse repairs for any other base.
Block make_block(std::uint32_t base, std::array<std::size_t, 4> lengths) {
    Block b;
    b.base = base;
    for (std::uint32_t i = 0; i < 4; ++i) b.data[i] = packet(base + i, lengths[i]);
    b.repairs = sim::audio_block_repairs(base, b.data);
    return b;
}

// Three data packets and one repair make four symbols, just enough for a block of four. Packet 103
// is the last of the block and arrives at 1030, so with 10 ms frames the hole is settled at 1040,
// even though the repair is there at 1031.
TEST(AudioFecBuffer, HoleRebuiltFromARepairBeforeTheNextPacket) {
    TW_NEED_FOUNTAIN();
    Player p;
    const Block b = make_block(100, {80, 120, 95, 60});
    p.data(100, b.data[0], 1000);
    p.data(101, b.data[1], 1010);
    EXPECT_EQ(p.played, (std::vector<Played>{decoded(100), decoded(101)})) << "released at once";
    p.data(103, b.data[3], 1030);
    p.repair(b.repairs[0], 1031);
    p.tick(1039);
    EXPECT_EQ(p.played.size(), 2u) << "due 10 ms after packet 103";
    p.tick(1040);
    EXPECT_EQ(p.played, (std::vector<Played>{decoded(100), decoded(101), decoded(102), decoded(103)}));
    // Packet 102 has 95 bytes while the longest in its block has 120, so the comparison also
    // covers the removal of padding.
    EXPECT_EQ(p.payloads[102], b.data[2]) << "rebuilt byte for byte, cut to its length";
    EXPECT_EQ(p.buf.packets_rebuilt, 1u);
    EXPECT_EQ(p.buf.repair_attempts, 1u);
    EXPECT_EQ(p.buf.repair_failed, 0u);
    EXPECT_EQ(p.buf.repair_symbols, 1u);
}

// With three symbols a rebuild is impossible: the block counts as a failed repair, but no attempt
// is counted, because attempts are expected only once four symbols are present.
TEST(AudioFecBuffer, HoleWithoutRepairIsConcealedThenTheNextPacketFollows) {
    Player p;
    const Block b = make_block(100, {80, 120, 95, 60});
    p.data(100, b.data[0], 1000);
    p.data(101, b.data[1], 1010);
    p.data(103, b.data[3], 1030);
    p.tick(1040);
    EXPECT_EQ(p.played, (std::vector<Played>{decoded(100), decoded(101), concealed(), decoded(103)}));
    EXPECT_EQ(p.buf.repair_failed, 1u);
    EXPECT_EQ(p.buf.repair_attempts, 0u);
    EXPECT_EQ(p.buf.placeholders_played, 1u);
    // 102 arriving now is late, and its place went to a placeholder.
    p.data(102, b.data[2], 1041);
    EXPECT_EQ(p.buf.late_packets, 1u);
    EXPECT_EQ(p.buf.late_after_conceal, 1u);
    // The other kind of lateness: 101 reached the decoder, so the late count rises to 2 while the
    // count of packets that came after their concealment stays at 1.
    p.data(101, b.data[1], 1042);
    EXPECT_EQ(p.buf.late_packets, 2u);
    EXPECT_EQ(p.buf.late_after_conceal, 1u) << "101 was played";
}

TEST(AudioFecBuffer, TwoDataPacketsAndBothRepairsRebuildBothMissingPackets) {
    TW_NEED_FOUNTAIN();
    Player p;
    const Block b = make_block(8, {300, 41, 299, 7});
    // The first packet to arrive is 9, yet playback is expected to begin with 8: a stream starts
    // at the base of its first block, so that earlier packets of that block can still be rebuilt.
    p.data(9, b.data[1], 100);
    p.data(11, b.data[3], 120);
    p.repair(b.repairs[0], 121);
    p.repair(b.repairs[1], 121);
    p.tick(130);
    ASSERT_EQ(p.played, (std::vector<Played>{decoded(8), decoded(9), decoded(10), decoded(11)}));
    // The lengths differ widely (300, 41, 299, 7), so a rebuilt packet cut to a neighbour's length
    // would fail here.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.payloads[8 + i], b.data[i]) << i;
    EXPECT_EQ(p.buf.packets_rebuilt, 2u);
}

// Blocks 196 and 204 arrive but nothing of 200 to 203 does, so that block has no arrival of its
// own to time it. The wait runs from packet 204 at 2000 and ends one 10 ms frame later, at 2010,
// with four concealments before 204.
TEST(AudioFecBuffer, ABlockOfWhichNothingArrivedIsSkippedAfterOneFrame) {
    Player p;
    const Block first = make_block(196, {50, 50, 50, 50});
    for (int i = 0; i < 4; ++i) p.data(196 + i, first.data[i], 1000 + 10 * i);
    const Block later = make_block(204, {50, 50, 50, 50});
    p.data(204, later.data[0], 2000);
    p.tick(2009);
    EXPECT_EQ(p.played.size(), 4u);
    p.tick(2010);
    std::vector<Played> want = {decoded(196), decoded(197), decoded(198), decoded(199), concealed(), concealed(),
                                concealed(), concealed(), decoded(204)};
    EXPECT_EQ(p.played, want);
    EXPECT_EQ(p.buf.placeholders_played, 4u);
}

TEST(AudioFecBuffer, RepairHeadersThatDisagreeOrFailTheChecksAreRefused) {
    TW_NEED_FOUNTAIN();
    Player p;
    const Block b = make_block(40, {100, 100, 100, 100});
    p.data(40, b.data[0], 10);
    p.repair(b.repairs[0], 11);
    auto other = b.repairs[1];
    other.payload[8] ^= 1;  // a different length of packet 0
    p.repair(other, 12);
    EXPECT_EQ(p.buf.bad_packets, 1u);
    // Valid on its own, with S = 101 throughout, so it is refused only because it contradicts the
    // header already accepted for block 40 (S = 100).
    auto bigger = make_block(40, {101, 100, 100, 100}).repairs[1];  // a different S
    p.repair(bigger, 12);
    EXPECT_EQ(p.buf.bad_packets, 2u);
    EXPECT_EQ(p.buf.repair_symbols, 1u);
    // The same repair index again, with an agreeing header, counts as a duplicate and not as a bad
    // packet.
    p.repair(b.repairs[0], 13);
    EXPECT_EQ(p.buf.duplicates, 1u);

    // Each case spoils one property of a good repair. S is little-endian in bytes 0 and 1, so
    // 0x7B, 0x04 is 1147, one above kMaxPacket; a 15-byte plaintext is one short of the repair
    // header.
    struct Case {
        const char* what;
        std::function<void(sim::SimMediaPacket&)> change;
        bool guard;  // guard reject (else a header check failure)
    } cases[] = {
        {"packet count 3", [](auto& r) { r.packet_count = 3; }, true},
        {"repair index 2", [](auto& r) { r.packet_index = 2; }, true},
        {"15-byte plaintext", [](auto& r) { r.payload.resize(15); }, true},
        {"version 2", [](auto& r) { r.payload[5] = 2; }, false},
        {"5 data packets", [](auto& r) { r.payload[2] = 5; }, false},
        {"3 repairs", [](auto& r) { r.payload[3] = 3; }, false},
        {"header index differs", [](auto& r) { r.payload[4] = 1; }, false},
        {"S zero", [](auto& r) { r.payload[0] = 0; r.payload[1] = 0; }, false},
        {"S 1147", [](auto& r) { r.payload[0] = 0x7B; r.payload[1] = 0x04; }, false},
        {"a length above S", [](auto& r) { r.payload[10] = 101; }, false},
        {"plaintext not S + 16", [](auto& r) { r.payload.push_back(0); }, false},
        {"base not a multiple of 4", [](auto& r) { r.frame_id = 41; }, false},
    };
    for (const auto& c : cases) {
        // Counters are compared with their values before the case, which also proves that a
        // refusal moves exactly one of the two.
        const auto guards = p.buf.guard_rejects, bad = p.buf.bad_packets;
        // Block 44 has no accepted header yet, so a refusal comes from the check under test and
        // not from a mismatch with an earlier repair.
        auto r = make_block(44, {100, 100, 100, 100}).repairs[0];
        c.change(r);
        p.repair(r, 14);
        EXPECT_EQ(p.buf.guard_rejects, guards + (c.guard ? 1 : 0)) << c.what;
        EXPECT_EQ(p.buf.bad_packets, bad + (c.guard ? 0 : 1)) << c.what;
    }
    EXPECT_EQ(p.buf.repair_symbols, 1u);
    EXPECT_EQ(p.buf.groups_opened, 1u) << "refused repairs open no group";
}

TEST(AudioFecBuffer, DataPacketsOutsideTheirSizeAreBad) {
    Player p;
    std::vector<std::uint8_t> big(1147, 1), max(1146, 1);
    // Zero bytes and 1147 bytes lie just outside the accepted range; 1146, pushed below, is its
    // upper end and is the first to open a group.
    p.buf.push_data(0, big.data(), 0, 1, p.out);
    p.buf.push_data(0, big.data(), big.size(), 1, p.out);
    EXPECT_EQ(p.buf.bad_packets, 2u);
    p.buf.push_data(2, max.data(), max.size(), 1, p.out);
    EXPECT_EQ(p.buf.bad_packets, 2u);
    EXPECT_EQ(p.buf.groups_opened, 1u);
    // The content differs from the stored packet (30 bytes against 1146), but a duplicate is
    // recognised by its sequence number. Packets 0 and 1 are missing, so 2 is still waiting in its
    // block.
    p.data(2, packet(2, 30), 2);
    EXPECT_EQ(p.buf.duplicates, 1u);
}

// Checks both directions. After 5003 the next sequence is 5004, so 40 lies 4964 behind and
// restarts the stream instead of counting as late. Forwards, 31 ahead is tolerated and 39 ahead is
// not.
TEST(AudioFecBuffer, LargeJumpsResync) {
    Player p;
    const Block b = make_block(5000, {50, 50, 50, 50});
    for (int i = 0; i < 4; ++i) p.data(5000 + i, b.data[i], 10 * i);
    p.data(40, packet(40, 50), 50);  // more than 1000 behind 5004
    EXPECT_EQ(p.buf.resyncs, 1u);
    EXPECT_EQ(p.played.back(), decoded(40));
    Player q;
    q.data(100, packet(100, 50), 0);
    q.data(132, packet(132, 50), 10);  // 31 ahead of 101: kept
    EXPECT_EQ(q.buf.resyncs, 0u);
    q.data(140, packet(140, 50), 20);  // 39 ahead: resync
    EXPECT_EQ(q.buf.resyncs, 1u);
    EXPECT_EQ(q.played.back(), decoded(140));
    q.data(139, packet(139, 50), 30);  // behind the new start: late
    EXPECT_EQ(q.buf.late_packets, 1u);
}

// The waiting time follows the decoder's output: 960 samples at 48 kHz are 20 ms, so the hole
// before packet 3, which arrives at 160, is settled at 180 and filled with 960 samples.
TEST(AudioFecBuffer, DecodedFrameSizeSetsTheWaitsAndTheConcealmentLength) {
    Player p;
    p.decode_samples = 960;
    p.data(0, packet(0, 50), 100);
    EXPECT_EQ(p.buf.frame_samples(), 960);
    EXPECT_EQ(p.buf.frame_duration_ms(), 20u);
    p.data(1, packet(1, 50), 120);
    p.data(3, packet(3, 50), 160);
    p.tick(179);
    EXPECT_EQ(p.played.size(), 2u) << "due 20 ms after packet 3";
    p.tick(180);
    EXPECT_EQ(p.played, (std::vector<Played>{decoded(0, 960), decoded(1, 960), concealed(960), decoded(3, 960)}));
    p.decode_samples = 120;  // 2.5 ms: the wait rounds up to 3 ms
    // Packet 4 is next in order and is released on arrival, so its 120 samples change the frame
    // length without a tick.
    p.data(4, packet(4, 50), 200);
    EXPECT_EQ(p.buf.frame_duration_ms(), 3u);
    p.decode_samples = 700;  // not an Opus frame size: played, the frame length stays
    p.data(5, packet(5, 50), 203);
    EXPECT_EQ(p.buf.frame_samples(), 120);
    EXPECT_EQ(p.played.back(), decoded(5, 700));
}

TEST(AudioFecBuffer, RefusedPacketsAndEmptyConcealmentsPlaySomething) {
    Player p;
    p.refuse.insert(1);
    p.data(0, packet(0, 50), 0);
    p.data(1, packet(1, 50), 10);
    EXPECT_EQ(p.buf.decode_failures, 1u);
    EXPECT_EQ(p.played.back(), concealed());
    p.conceal_result = -1;  // concealment yields nothing: one frame of silence
    // Packet 2 is missing, so this opens a hole that is due at 40 and has to be filled while
    // concealment yields nothing.
    p.data(3, packet(3, 50), 30);
    p.tick(40);
    EXPECT_EQ(p.played.back(), decoded(3));
    EXPECT_EQ(p.played[p.played.size() - 2], (Played{-1, 480, true}));
    // One for packet 1, which arrived but could not be decoded, and one for the missing packet 2:
    // a failed decode counts as a placeholder too.
    EXPECT_EQ(p.buf.placeholders_played, 2u);
}

// Fills the slots with unfinished blocks. Block 0 is stuck at packet 1, and blocks 1 to 7 hold one
// packet each (5, 9, up to 29), all within 2 ms, so none is due when packet 33 asks for a ninth
// slot.
TEST(AudioFecBuffer, AllEightSlotsBusyDropsThePacket) {
    Player p;
    p.data(0, packet(0, 20), 0);  // block 0 waits for packet 1
    for (std::uint32_t b = 1; b < 8; ++b) p.data(4 * b + 1, packet(4 * b + 1, 20), 1);
    EXPECT_EQ(p.buf.groups_opened, 8u);
    p.data(33, packet(33, 20), 2);  // a ninth block, within 32 of the next sequence
    EXPECT_EQ(p.buf.groups_opened, 8u) << "dropped";
    EXPECT_EQ(p.played, (std::vector<Played>{decoded(0)}));
}

TEST(AudioFecBuffer, ResetClearsEverything) {
    Player p;
    p.data(0, packet(0, 20), 0);
    p.data(2, packet(2, 20), 5);
    p.buf.reset();
    EXPECT_EQ(p.buf.groups_opened, 0u);
    // Without the reset the next sequence would be 1, and a jump to 500 would have been a resync.
    p.data(500, packet(500, 20), 10);
    EXPECT_EQ(p.played.back(), decoded(500));
    EXPECT_EQ(p.buf.resyncs, 0u) << "a fresh start, not a resync";
}

// A stream with seeded loss of data and repair packets: blocks that lost at
// most two of their six packets come out whole and byte-exact; blocks that
// lost more conceal exactly their lost data packets. Always in order.
TEST(AudioFecBuffer, SeededLossStreamRebuildsOrConcealsBlockByBlock) {
    TW_NEED_FOUNTAIN();
    Player p;
    // A fixed seed makes the same losses on every run, since the output of mt19937 is set by the
    // standard.
    std::mt19937 rng(99);
    const std::uint32_t blocks = 400, first = 4000;
    sim::AudioParityEncoder enc;
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<bool> data_lost;
    std::uint64_t want_rebuilt = 0, want_failed = 0, want_concealed = 0;
    std::uint64_t now = 10000;
    for (std::uint32_t blk = 0; blk < blocks; ++blk) {
        // Lose 0..4 of the 6 packets; a few blocks lose everything.
        std::array<bool, 6> lost{};
        // About one block in fifty loses all six packets; the others lose 0 to 4.
        const int n_lost = (rng() % 50 == 0) ? 6 : static_cast<int>(rng() % 5);
        // Counts only new positions, so exactly n_lost different packets are lost.
        for (int k = 0; k < n_lost;) {
            const int at = static_cast<int>(rng() % 6);
            if (!lost[at]) {
                lost[at] = true;
                ++k;
            }
        }
        int data_missing = 0;
        // Positions 0 to 3 are the data packets; 4 and 5 are the two repairs.
        for (int i = 0; i < 4; ++i) data_missing += lost[i];
        // A block that lost everything is left out: no packet of it opens a group, so it is
        // concealed without a failed repair. Otherwise up to two losses leave at least four
        // symbols and every missing data packet is rebuilt; with three or four losses at most
        // three symbols remain and the repair fails.
        if (data_missing > 0 && n_lost < 6) {
            if (n_lost <= 2) want_rebuilt += data_missing;
            else ++want_failed;
        }
        // Includes the blocks that lost everything, which add four concealments each.
        if (n_lost > 2) want_concealed += data_missing;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t seq = first + 4 * blk + i;
            const auto bytes = packet(seq, 20 + rng() % 380);
            const auto datagrams = enc.add(seq, bytes);
            sent.push_back(bytes);
            data_lost.push_back(lost[i]);
            for (const auto& d : datagrams) {
                const bool is_repair = d.audio_repair();
                if ((!is_repair && lost[i]) || (is_repair && lost[4 + d.packet_index])) continue;
                if (is_repair) p.repair(d, now);
                else p.data(d.frame_id, d.payload, now);
            }
            // Ten ticks of 1 ms reproduce the 10 ms packet spacing, so a deadline is met to the
            // millisecond.
            for (int t = 0; t < 10; ++t) p.tick(++now);
        }
    }
    // No further packet arrives to push the last blocks out, so time alone has to bring them to
    // their deadline.
    for (int t = 0; t < 100; ++t) p.tick(++now);

    // Stops the test on a mismatch, because the loop below uses the same index for played and
    // sent.
    ASSERT_EQ(p.played.size(), sent.size()) << "one playback step per sequence number";
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::uint32_t seq = first + static_cast<std::uint32_t>(i);
        const std::size_t blk_start = i - i % 4;
        int blk_lost = 0;
        for (std::size_t k = blk_start; k < blk_start + 4; ++k) blk_lost += data_lost[k];
        // A concealment is accepted only where the data packet was really lost; any other step
        // must carry the expected sequence and the bytes that were sent.
        if (p.played[i].seq == -1) {
            EXPECT_TRUE(data_lost[i]) << "a packet that arrived was concealed at " << seq;
            continue;
        }
        ASSERT_EQ(p.played[i].seq, seq) << "in order";
        EXPECT_EQ(p.payloads[seq], sent[i]) << seq;
    }
    EXPECT_EQ(p.buf.packets_rebuilt, want_rebuilt);
    EXPECT_EQ(p.buf.repair_failed, want_failed);
    EXPECT_EQ(p.buf.placeholders_played, want_concealed);
    EXPECT_EQ(p.buf.resyncs, 0u);
    // Guards against an empty success: the seed has to produce enough rebuilt and concealed
    // packets for the equalities above to mean something.
    EXPECT_GT(want_rebuilt, 100u);
    EXPECT_GT(want_concealed, 50u);
}

// When wirehair_init fails (a build without the library), a block with a hole
// is concealed, never rebuilt, though both repairs arrive: the decoder only
// ever gets packets exactly as the agent sent them.
TEST(AudioFecBuffer, WhenWirehairInitFailsHolesAreConcealedAndNothingIsRebuilt) {
    TW_NEED_FOUNTAIN();
    {
        // Only the buffer under test gets the failing initialiser; the repairs it receives are
        // real ones from the simulated agent.
        Player p(fountain_init_fails);
        std::mt19937 rng(5);
        const std::uint32_t blocks = 120, first = 800;
        std::vector<std::vector<std::uint8_t>> sent;
        std::uint64_t holes = 0, blocks_with_holes = 0, attempts = 0;
        std::uint64_t now = 5000;
        for (std::uint32_t blk = 0; blk < blocks; ++blk) {
            std::array<std::vector<std::uint8_t>, 4> data;
            for (std::uint32_t i = 0; i < 4; ++i) data[i] = packet(first + 4 * blk + i, 20 + rng() % 300);
            const auto repairs = sim::audio_block_repairs(first + 4 * blk, data);
            // Lose up to two data packets (never packet 3, so every block ends on time); both repairs arrive.
            std::array<bool, 4> lost{};
            const int n_lost = static_cast<int>(rng() % 3);
            // The same index can be drawn twice, so two draws may lose a single packet; the number
            // missing is therefore counted from the array.
            for (int k = 0; k < n_lost; ++k) lost[rng() % 3] = true;
            const auto missing = static_cast<std::uint64_t>(std::count(lost.begin(), lost.end(), true));
            holes += missing;
            blocks_with_holes += missing > 0;
            attempts += missing > 0;  // always at least four symbols
            for (std::uint32_t i = 0; i < 4; ++i) {
                sent.push_back(data[i]);
                if (!lost[i]) p.data(first + 4 * blk + i, data[i], now);
                // Both repairs follow the fourth data packet at the same millisecond, ahead of the
                // block's deadline 10 ms later.
                if (i == 3)
                    for (const auto& r : repairs) p.repair(r, now);
                for (int t = 0; t < 10; ++t) p.tick(++now);
            }
        }
        for (int t = 0; t < 100; ++t) p.tick(++now);
        ASSERT_EQ(p.played.size(), sent.size());
        std::uint64_t concealed_steps = 0;
        for (std::size_t i = 0; i < p.played.size(); ++i) {
            if (p.played[i].seq < 0) {
                ++concealed_steps;
                continue;
            }
            EXPECT_EQ(p.played[i].seq, static_cast<std::int64_t>(first + i)) << "in order";
        }
        for (const auto& [seq, bytes] : p.payloads) {
            // The lower bound is tested first, as seq - first is unsigned and would wrap for a
            // smaller sequence.
            ASSERT_TRUE(seq >= first && seq - first < sent.size()) << "a packet that was never sent";
            EXPECT_EQ(bytes, sent[seq - first]) << "packet " << seq << " as sent";
        }
        EXPECT_EQ(concealed_steps, holes);
        EXPECT_GT(holes, 40u) << "the seed must make holes";
        EXPECT_EQ(p.buf.packets_rebuilt, 0u);
        // An attempt is counted even though the initialiser fails, so attempts and failures both
        // equal the number of blocks with a hole.
        EXPECT_EQ(p.buf.repair_attempts, attempts);
        EXPECT_EQ(p.buf.repair_failed, blocks_with_holes);
        EXPECT_EQ(p.buf.placeholders_played, holes);
    }
}

}  // namespace
}  // namespace tw
