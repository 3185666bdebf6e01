/*
 * Feeds simulated media packets to a depacketizer under a clock that the tests move by hand, then
 * checks which frames come out, in what order, and what the counters and log lines say. A table of
 * short scripts covers ordering, loss and repair: the parameterised test plays a script into a
 * fresh harness and compares delivered ids, the listed counters and the frame bytes. The tests
 * after it look at what a script cannot express, such as broken datagrams, return values, log
 * texts and the frame sink. Expected frames are computed again from id and length, so no sample
 * data is stored.
 */
#include "transport/depacketizer.h"

#include <gtest/gtest.h>

#include <sstream>

#include <random>

#include "testing/depacketizer_test_support.h"
#include "testing/fountain_need.h"
#include "testing/media_test_support.h"
#include "transport/media_header.h"

namespace tw {
namespace {

using testing::DepacketizerHarness;
using testing::frame_bytes;

// Scenario frames: 8 data packets (seven full, the last 100 bytes), with the
// XOR parity of their one group and three fountain symbols available.
constexpr std::size_t kScenarioFrameBytes = 7 * 1162 + 100;

// A scenario frame is 12 packets in a fixed order: data 0 to 7, the XOR parity at 8, and fountain
// symbols 0 to 2 at 9 to 11. The same id and flag give the same packets again, so several tokens
// can send one frame piece by piece and the pieces fit together.
std::vector<sim::SimMediaPacket> scenario_packets(std::uint32_t id, bool key) {
    return sim::packetize_video_frame(id, frame_bytes(id, kScenarioFrameBytes), key, {true, 3});
}

// Script tokens, separated by blanks:
//   K<id> / F<id>          all data packets of keyframe / frame <id>
//   K<id>:<items>          only the listed items: data indices, "x" (XOR parity), "s<n>" (fountain symbol n)
//   +<ms>  P  W<ms>        advance the clock, poll, set the reorder window
void run_script(DepacketizerHarness& h, const std::string& script) {
    // Tokens act at once and in order, and the harness keeps its state between calls, so a test
    // can build up a situation with several scripts.
    std::istringstream in(script);
    std::string tok;
    while (in >> tok) {
        // This moves the clock and nothing else; a script adds a P where an elapsed limit has to
        // be noticed.
        if (tok[0] == '+') {
            h.clock().advance_ms(std::stoull(tok.substr(1)));
        } else if (tok == "P") {
            h.dp().poll();
        } else if (tok[0] == 'W') {
            // Scripts give milliseconds and the depacketizer takes microseconds: W80 sets 80000.
            h.dp().set_reorder_window(std::stoull(tok.substr(1)) * 1000);
        } else if (tok[0] == 'K' || tok[0] == 'F') {
            const auto colon = tok.find(':');
            // For "F11:0" the colon is at 3, so two characters are taken. Without a colon, npos -
            // 1 is a huge count, which substr cuts at the end of the token.
            const auto id = static_cast<std::uint32_t>(std::stoull(tok.substr(1, colon - 1)));
            const auto packets = scenario_packets(id, tok[0] == 'K');
            if (colon == std::string::npos) {
                // Repair packets are left out, so a whole-frame token adds exactly 8 to
                // packets_received and cannot hide a hole by repairing it.
                for (const auto& p : packets)
                    if (!p.video_repair()) h.push(p);
                continue;
            }
            std::istringstream items(tok.substr(colon + 1));
            std::string item;
            // Packets go out in the order of the list, not in index order, so a script can also
            // reorder the packets within a frame.
            while (std::getline(items, item, ',')) {
                for (const auto& p : packets) {
                    // The tests for "x" and "s" must come before the numeric case, because stoul
                    // throws on text without a leading number. An item that matches no packet,
                    // such as data index 8, pushes nothing and raises no error.
                    const bool match = item == "x"    ? (p.video_repair() && p.symbol_id == 0x80)
                                       : item[0] == 's' ? (p.video_repair() && p.symbol_id == std::stoul(item.substr(1)))
                                                        : (!p.video_repair() && p.packet_index == std::stoul(item));
                    if (match) h.push(p);
                }
            }
        } else {
            // FAIL returns from this function alone, which is why it has to return void. The
            // calling test goes on with whatever was pushed before the bad token.
            FAIL() << "bad script token " << tok;
        }
    }
}

// One row of the table: the input script and the outcome it must have.
struct Scenario {
    // Used in failure messages and, with punctuation replaced, as the test's own name.
    const char* name;
    const char* script;
    // Ids in the exact order of delivery; a right set in the wrong order fails.
    std::vector<std::uint32_t> delivered;
    std::map<std::string, std::uint64_t> counters;  // only these are checked
};

// Rows often come in pairs around a limit, one step before it and one past it, as with idle times
// of 100 and 101 ms. In the lifetime row packets arrive every 90 ms, so the idle limit is not
// reached, while the age grows to 6 * 90 = 540 ms and passes 500. In the "W200" row the wide
// window keeps the reorder limit out of the way, so that the idle limit acts first. When a limit
// changes, both rows of its pair need new numbers.
const Scenario kScenarios[] = {
    {"in order", "K1 F2 F3", {1, 2, 3},
     {{"completed", 3}, {"lost", 0}, {"awaiting_keyframe", 0}, {"packets_expected", 24}, {"packets_received", 24}}},
    {"non-keyframes before the first keyframe are withheld", "F1 F2 K3 F4", {3, 4},
     {{"withheld", 2}, {"completed", 4}, {"awaiting_keyframe", 0}}},
    {"a frame completed early is held until the gap closes", "K10 F12 F11", {10, 11, 12},
     {{"released_from_hold", 1}, {"lost", 0}, {"withheld", 0}}},
    {"the window closes on a frame that never completed", "K10 F11:0 F12 +40 P F13 K14", {10, 14},
     {{"lost_reorder", 1}, {"withheld", 2}, {"lost", 2}, {"never_seen", 0}, {"lost_since_keyframe", 0},
      {"awaiting_keyframe", 0}, {"fec_none", 1}}},
    {"the window closes on a frame of which nothing arrived", "K10 F12 +40 P", {10},
     {{"never_seen", 1}, {"lost", 1}, {"withheld", 1}, {"lost_reorder", 0}, {"awaiting_keyframe", 1}}},
    {"the window has not elapsed one millisecond early", "K10 F12 +39 P F11", {10, 11, 12},
     {{"released_from_hold", 1}, {"lost", 0}}},
    {"a wider window keeps the frame longer", "W80 K10 F12 +79 P F11", {10, 11, 12}, {{"lost", 0}}},
    {"a keyframe gives up older pending frames as superseded", "K10 F11:0 F12:1 K13 F14", {10, 13, 14},
     {{"superseded", 2}, {"lost", 2}, {"lost_since_keyframe", 0}, {"awaiting_keyframe", 0}}},
    {"held frames below a keyframe are withheld, the next one delivered", "K10 F11:0 F12 F14 K13", {10, 13, 14},
     {{"withheld", 1}, {"released_from_hold", 1}, {"superseded", 1}}},
    {"a frame completed behind a pending keyframe waits for it", "K1 K5:0 F6 K5", {1, 5, 6},
     {{"released_from_hold", 1}, {"withheld", 0}}},
    {"packets at or below the high-water id are stale and never reopen a frame", "K10 F11 F10:0 F11:s0 F11:3", {10, 11},
     {{"stale_data", 2}, {"stale_fec", 1}, {"completed", 2}}},
    {"a late packet of a frame given up is counted by its lateness", "K10 F11:0 +101 P +30 F11:1", {10},
     {{"idle", 1}, {"stale_data", 1}, {"late_lt50", 1}, {"late_lt25", 0}}},
    {"a pending keyframe idle for 250 ms is kept", "K1 K5:0 +250 P", {1}, {{"idle", 0}, {"key", 0}}},
    {"a pending keyframe idle for 251 ms is dropped", "K1 K5:0 +251 P", {1}, {{"idle", 1}, {"key", 1}}},
    {"a frame idle for 100 ms is kept", "K1 F2:0 +100 P", {1}, {{"idle", 0}}},
    {"a frame idle for 101 ms is dropped", "K1 F2:0 +101 P", {1}, {{"idle", 1}, {"awaiting_keyframe", 1}}},
    {"a frame alive for more than 500 ms is dropped for its lifetime",
     "K1 F2:0 +90 F2:1 +90 F2:2 +90 F2:3 +90 F2:4 +90 F2:5 +90 P", {1}, {{"lifetime", 1}, {"idle", 0}}},
    {"a fresh keyframe keeps the high-water id below it", "K1 K5:0 F6:0 +101 P F6:1", {1},
     {{"idle", 1}, {"stale_data", 0}}},
    {"without a fresh keyframe a stale frame raises the high-water id", "K1 F6:0 +101 P F6:1", {1},
     {{"idle", 1}, {"stale_data", 1}}},
    {"a stale frame before the held frames breaks the chain", "W200 K10 F11:0 F12 +101 P F13", {10},
     {{"idle", 1}, {"withheld", 2}, {"awaiting_keyframe", 1}}},
    {"frame ids from 4294967295 to 0 re-baseline", "K4294967295 K0 F1", {4294967295u, 0, 1},
     {{"lost", 0}, {"withheld", 0}}},
    {"a jump back of more than 2^30 re-baselines and drops held frames", "K2000000000 F2000000002 K5 F6",
     {2000000000u, 5, 6}, {{"withheld", 1}}},
    {"one XOR parity rebuilds a single hole", "K1 F2:0,1,2,3,4,5,7 F2:x", {1, 2},
     {{"repaired", 1}, {"solves", 0}, {"packets_received", 15}}},
    // Two symbols usually do; the third is a spare, as Wirehair (not MDS) now and then needs
    // a block more than the holes.
    {"two holes need the fountain symbols", "K1 F2:0,1,2,3,4,7 F2:x F2:s0 F2:s1 F2:s2", {1, 2},
     {{"repaired", 1}, {"lost", 0}}},
    {"given up with fewer symbols than holes", "K1 F2:0,1,2,3,4 F2:s0 F2:s1 +101 P", {1},
     {{"fec_short", 1}, {"fec_none", 0}}},
    {"given up with as many symbols as holes", "K1 F2:0,1,2,3,4,5 F2:x F2:s0 +101 P", {1},
     {{"fec_enough", 1}, {"solves", 0}}},
};

// GoogleTest finds this by argument lookup and shows the script when a scenario fails; without it
// the parameter would be printed as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.script; }

// Carries no state of its own; the harness is built inside the test body, so scenarios cannot
// affect one another.
class DepacketizerScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(DepacketizerScenario, DeliversAndCountsAsExpected) {
    const Scenario& s = GetParam();
    // The search is for ":s", so a fountain item has to stand first after its colon to be noticed
    // here.
    if (std::string(s.script).find(":s") != std::string::npos) TW_NEED_FOUNTAIN();
    DepacketizerHarness h;
    run_script(h, s.script);
    // EXPECT rather than ASSERT, so a wrong delivery order still lets the counters be compared,
    // which usually tells where the frame went.
    EXPECT_EQ(h.delivered_ids(), s.delivered) << s.name;
    const auto counters = h.counters();
    for (const auto& [name, want] : s.counters) {
        // A counter name misspelt in the table stops here with its name instead of throwing from
        // at() below.
        ASSERT_TRUE(counters.count(name)) << name;
        EXPECT_EQ(counters.at(name), want) << s.name << ": " << name;
    }
    // Delivered frames are the agent's frames, byte for byte, keyframe flag included.
    for (const auto& f : h.delivered()) EXPECT_EQ(f.bytes, frame_bytes(f.id, kScenarioFrameBytes)) << f.id;
}

// GoogleTest accepts only letters, digits and underscores in a test name and wants it unique: "in
// order" becomes "in_order". Two scenario names that differ in punctuation alone would therefore
// collide.
INSTANTIATE_TEST_SUITE_P(Depacketizer, DepacketizerScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             std::string n;
                             // isalnum is undefined for negative values, which a plain char can
                             // hold, hence the cast.
                             for (const char* c = info.param.name; *c; ++c)
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

TEST(Depacketizer, MalformedDatagramsAreCountedDrops) {
    DepacketizerHarness h;
    sim::SimMediaPacket good;
    good.kind = 1;
    good.frame_id = 1;
    good.packet_count = 1;
    good.flags = 1;
    good.payload.assign(10, 7);
    // The field is changed before sealing, so the datagram carries a valid tag and can be refused
    // for its header alone.
    auto with = [&](auto change) {
        auto p = good;
        change(p);
        return h.seal(p);
    };
    // The first three fail on their length. The others have a packet count outside 1 to 4096 or an
    // index that is not below the count.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        std::vector<std::uint8_t>(37, 0),
        std::vector<std::uint8_t>(1201, 0),
        with([](auto& p) { p.packet_count = 0; }),
        with([](auto& p) { p.packet_count = 4097; }),
        with([](auto& p) { p.packet_index = 1; }),
        with([](auto& p) { p.packet_index = 0xFFFF; p.packet_count = 0xFFFF; }),
    };
    for (const auto& d : bad) EXPECT_FALSE(h.dp().push(d.data(), d.size()));
    EXPECT_FALSE(h.dp().push(nullptr, 100));
    // Seven entries and the null pointer make 8.
    EXPECT_EQ(h.dp().malformed.load(), bad.size() + 1);
    // Refusal comes before decryption: even the zero-filled buffers, which no key sealed, do not
    // count as decryption failures.
    EXPECT_EQ(h.dp().decrypt_failures.load(), 0u);
    // A repair packet's index is not checked; a data packet at the limits is fine.
    EXPECT_TRUE(h.push_raw(with([](auto& p) { p.packet_count = 4096; p.packet_index = 4095; })));
    EXPECT_EQ(h.dp().malformed.load(), bad.size() + 1);
    // One packet out of 4096 is accepted but completes nothing.
    EXPECT_TRUE(h.delivered().empty());
}

TEST(Depacketizer, DecryptionFailuresAreCountedAndThinned) {
    DepacketizerHarness h;
    testing::LogCapture log;
    const auto packets = scenario_packets(3, true);
    auto d = h.seal(packets[0]);
    d.back() ^= 1;  // breaks the tag
    // The same datagram counts as a failure every time, so a failed packet is not remembered as a
    // repeat.
    for (int i = 0; i < 250; ++i) EXPECT_FALSE(h.push_raw(d));
    EXPECT_EQ(h.dp().decrypt_failures.load(), 250u);
    EXPECT_EQ(log->count_at(spdlog::level::warn, "Depacketizer: decryption failed (total="), 7);  // 1-5, 100, 200
    EXPECT_EQ(log->count("Depacketizer: decryption failed (total=1), frame=3 pkt=0/8"), 1);
    EXPECT_EQ(log->count("Depacketizer: decryption failed (total=200), frame=3 pkt=0/8"), 1);
    // A changed header byte 14..21 fails too, though nothing reads it.
    auto e = h.seal(packets[1]);
    e[20] ^= 0x40;
    EXPECT_FALSE(h.push_raw(e));
    EXPECT_EQ(h.dp().decrypt_failures.load(), 251u);
}

// The return value means "a data packet not seen before". Parity and fountain symbols give false
// although they are kept and used.
TEST(Depacketizer, PushReportsNewDataPacketsOnly) {
    DepacketizerHarness h;
    const auto packets = scenario_packets(1, true);
    EXPECT_TRUE(h.push(packets[0]));
    EXPECT_FALSE(h.push(packets[0])) << "repeat";
    EXPECT_FALSE(h.push(packets[8])) << "XOR parity";
    EXPECT_FALSE(h.push(packets[8])) << "repeated symbol";
    EXPECT_FALSE(h.push(packets[9])) << "fountain symbol";
    // Packet 7 is left out, so the parity pushed earlier has one hole to fill once packet 6 is in.
    for (int i = 1; i < 7; ++i) EXPECT_TRUE(h.push(packets[i]));
    // Seven data packets and two symbols: the parity closes the hole at once.
    ASSERT_EQ(h.delivered_ids(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(h.dp().repaired.load(), 1u);
    EXPECT_EQ(h.dp().packets_expected.load(), 8u);
    // The rebuilt packet counts as repaired, not as received, hence 7 of 8.
    EXPECT_EQ(h.dp().packets_received.load(), 7u);
}

TEST(Depacketizer, OnePacketFrameCompletesOnItsPacketWithoutFountainAttempts) {
    DepacketizerHarness h;
    sim::SimMediaPacket repair;
    repair.kind = 1;
    repair.frame_id = 7;
    repair.packet_count = 1;
    repair.flags = 0x03;
    repair.symbol_id = 0;
    repair.payload.assign(1162, 9);
    // The repair packet comes first and is filled with nines, so a frame built from it would
    // differ from the real one below.
    h.push(repair);
    EXPECT_TRUE(h.delivered().empty());
    const auto frame = frame_bytes(7, 300);
    // Three fountain symbols are asked for, yet a one-packet frame gets none.
    const auto packets = sim::packetize_video_frame(7, frame, true, {false, 3});
    ASSERT_EQ(packets.size(), 1u) << "no fountain symbols for one-packet frames";
    EXPECT_TRUE(h.push(packets[0]));
    const auto got = h.delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frame);
    EXPECT_TRUE(got[0].keyframe);
    EXPECT_EQ(h.dp().loss_stats().solves, 0u);
    EXPECT_EQ(h.dp().repaired.load(), 0u);
}

TEST(Depacketizer, LastPacketRebuiltByTheFountainIsZeroPaddedToFullSize) {
    TW_NEED_FOUNTAIN();
    DepacketizerHarness h;
    testing::LogCapture log;
    const auto frame = frame_bytes(4, 5 * 1162 + 333);  // 6 packets, the last 333 bytes
    const auto packets = sim::packetize_video_frame(4, frame, true, {false, 2});
    for (int i = 0; i < 5; ++i) h.push(packets[i]);  // packet 5 never arrives
    h.push(packets[6]);                              // symbol 0
    h.push(packets[7]);                              // symbol 1: one more block than the hole needs
    const auto got = h.delivered();
    ASSERT_EQ(got.size(), 1u);
    // A fountain block does not tell how long the original packet was, so the frame grows from
    // 6143 to 6972 bytes, with 829 zeros at the end. The size is asserted first because the
    // comparisons below read that far.
    ASSERT_EQ(got[0].bytes.size(), 6u * 1162u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got[0].bytes.begin()));
    EXPECT_TRUE(std::all_of(got[0].bytes.begin() + static_cast<std::ptrdiff_t>(frame.size()), got[0].bytes.end(),
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(log->count("Depacketizer: FEC repair succeeded for frame 4 (1 recovered)"), 1);
}

TEST(Depacketizer, XorRebuiltLastPacketOfAOnePacketGroupKeepsItsLength) {
    DepacketizerHarness h;
    testing::LogCapture log;
    // The parity of a single packet is that packet itself, so its 55 bytes come back without
    // padding, unlike with the fountain. Indices 9 and 10 hold the parities of groups 0 and 1.
    const auto frame = frame_bytes(4, 8 * 1162 + 55);  // 9 packets: group 1 is packet 8 alone
    const auto packets = sim::packetize_video_frame(4, frame, true, {true, 0});
    for (int i = 0; i < 8; ++i) h.push(packets[i]);
    h.push(packets[10]);  // parity of group 1
    const auto got = h.delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frame);
    EXPECT_EQ(log->count("Depacketizer: recovered packet 8 (group 1) of frame 4 via XOR FEC"), 1);
}

TEST(Depacketizer, The257thPendingFrameEvictsTheOldestNonKeyframe) {
    DepacketizerHarness h;
    testing::LogCapture log;
    run_script(h, "K1:0");  // the oldest pending frame is a keyframe
    // Distinct arrival times make "oldest" unambiguous. All steps together take under 3 ms, far
    // from the idle limit.
    h.clock().advance_us(10);
    for (std::uint32_t id = 2; id <= 256; ++id) {
        run_script(h, "F" + std::to_string(id) + ":0");
        h.clock().advance_us(10);
    }
    // Frames 1 to 256 fill the limit exactly; frame 300 is the one too many.
    EXPECT_EQ(h.dp().loss_stats().evicted, 0u);
    run_script(h, "F300:0");
    const auto s = h.dp().loss_stats();
    EXPECT_EQ(s.evicted, 1u);
    // No keyframe was given up, although frame 1 is older than the evicted frame 2.
    EXPECT_EQ(s.key, 0u);
    EXPECT_EQ(log->count("Depacketizer: pending-state limit, evicting frame 2"), 1);
    // The keyframe is still pending and completes.
    run_script(h, "K1:1,2,3,4,5,6,7");
    EXPECT_EQ(h.delivered_ids(), std::vector<std::uint32_t>{1});
}

TEST(Depacketizer, WithoutASinkFramesVanishButAreCounted) {
    DepacketizerHarness h;
    h.dp().frame_sink = nullptr;
    // Completion and the keyframe state must not depend on anyone taking the frames.
    run_script(h, "K1 F2 F3");
    EXPECT_EQ(h.dp().completed.load(), 3u);
    EXPECT_EQ(h.dp().last_complete_frame.load(), 3u);
    EXPECT_FALSE(h.dp().awaiting_keyframe.load());
}

TEST(Depacketizer, AFullHoldQueueClosesTheReorderWindow) {
    DepacketizerHarness h;
    testing::LogCapture log;
    std::string script = "K1 F2:0";
    // Frames 3 to 66 are 64 complete frames waiting behind frame 2, which fills the queue. The
    // clock stands still, so the reorder time cannot be what closes the window.
    for (std::uint32_t id = 3; id <= 66; ++id) script += " F" + std::to_string(id);
    run_script(h, script);
    EXPECT_EQ(h.dp().withheld.load(), 0u);
    run_script(h, "F67");
    EXPECT_EQ(log->count("Depacketizer: held queue full (64 frames"), 1);
    EXPECT_EQ(h.dp().loss_stats().lost_reorder, 1u);
    // The 64 held frames and frame 67 itself; none can be decoded without frame 2.
    EXPECT_EQ(h.dp().withheld.load(), 65u);
    EXPECT_EQ(h.delivered_ids(), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(h.dp().awaiting_keyframe.load());
}

TEST(Depacketizer, ADroppedFrameDownstreamWithholdsUntilTheNextKeyframe) {
    DepacketizerHarness h;
    run_script(h, "K1 F2");
    h.dp().note_frame_dropped();
    EXPECT_TRUE(h.dp().awaiting_keyframe.load());
    EXPECT_EQ(h.dp().lost.load(), 1u);
    EXPECT_EQ(h.dp().lost_since_keyframe.load(), 1u);
    // The number of completed frames at the moment of the loss, here frames 1 and 2.
    EXPECT_EQ(h.dp().completed_at_last_loss.load(), 2u);
    run_script(h, "F3 K4 F5");
    EXPECT_EQ(h.delivered_ids(), (std::vector<std::uint32_t>{1, 2, 4, 5}));
    // Frame 3 arrives whole but builds on the dropped frame; keyframe 4 ends the wait.
    EXPECT_EQ(h.dp().withheld.load(), 1u);
    EXPECT_EQ(h.dp().lost_since_keyframe.load(), 0u);
}

TEST(Depacketizer, ReBaselineIsLogged) {
    DepacketizerHarness h;
    testing::LogCapture log;
    // From 4294967295 to 0 is one step in 32-bit arithmetic, but it is treated as a new start and
    // not as the next frame.
    run_script(h, "K4294967295 K0");
    EXPECT_EQ(log->count_at(spdlog::level::warn, "Depacketizer: frame_id discontinuity 4294967295 -> 0, re-baselining"), 1);
}

TEST(Depacketizer, SinkMayReportADropFromInsideTheCall) {
    DepacketizerHarness h;
    std::vector<std::uint32_t> seen;
    h.dp().frame_sink = [&](std::uint32_t id, std::vector<std::uint8_t>&&, bool key) {
        seen.push_back(id);
        // Calls back into the depacketizer while it is still delivering. A plain mutex held across
        // the sink call would hang here, and frame 3 shows that the drop takes effect at once.
        if (!key) h.dp().note_frame_dropped();  // the decode queue refused it
    };
    run_script(h, "K1 F2 F3 K4");
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 4}));
    EXPECT_EQ(h.dp().withheld.load(), 1u);
}

}  // namespace
}  // namespace tw
