/*
 * Feeds AudioArrivalStats made-up packet times and checks the snapshot and the formatted line
 * against values worked out by hand. No real clock is read: the tests add offsets to t0 and use a
 * frame length of 10000 us, so the results are the same on each run. Snapshots taken in a row from
 * one object show what an interval resets and what it carries over.
 */
#include "media/audio_arrival_stats.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Must not be zero, because the class reads a zero start or arrival time as not set.
constexpr std::uint64_t t0 = 5'000'000;

TEST(AudioArrivalStats, SteadyArrivalsHaveNoJitterSpreadOrLongGaps) {
    AudioArrivalStats stats;
    // Starting at sequence 1000 shows that only the distance from the first packet matters. Every
    // fourth packet is relayed, 25 of 100.
    for (std::uint32_t i = 0; i < 100; ++i) stats.update(1000 + i, 10000, t0 + i * 10000, i % 4 == 0);
    const auto s = stats.snapshot(t0 + 1'000'000, {}, 20, 30, false);
    EXPECT_EQ(s.packets, 100u);
    EXPECT_EQ(s.relay_packets, 25u);
    EXPECT_EQ(s.max_gap_us, 10000u);
    EXPECT_EQ(s.gaps_over_20ms, 0u);
    EXPECT_DOUBLE_EQ(s.jitter_ms, 0.0);
    EXPECT_DOUBLE_EQ(s.spread_ms, 0.0);
    // There is no earlier interval whose minimum this one could be compared with.
    EXPECT_FALSE(s.drift_valid);
    EXPECT_EQ(s.elapsed_us, 1'000'000u);
    EXPECT_EQ(s.resyncs, 0u);
}

TEST(AudioArrivalStats, LateArrivalsShowAsGapJitterAndSpread) {
    AudioArrivalStats stats;
    stats.update(0, 10000, t0, false);
    stats.update(1, 10000, t0 + 10000, false);
    // Packet 2 is 25 ms late, packet 3 on time again.
    stats.update(2, 10000, t0 + 45000, false);
    stats.update(3, 10000, t0 + 46000, false);
    const auto s = stats.snapshot(t0 + 100000, {}, 20, 30, false);
    // Packet 2 comes 45000 - 10000 = 35000 us after packet 1, and packet 3 only 1000 us later, so
    // one gap passes 20 ms.
    EXPECT_EQ(s.max_gap_us, 35000u);
    EXPECT_EQ(s.gaps_over_20ms, 1u);
    // Offsets 0, 0, 25000, 16000: jitter = 25000/16 then += (9000 - 1562.5)/16.
    EXPECT_NEAR(s.jitter_ms, (1562.5 + (9000 - 1562.5) / 16.0) / 1000.0, 1e-9);
    EXPECT_DOUBLE_EQ(s.spread_ms, 25.0);
}

TEST(AudioArrivalStats, DriftComparesTheMinimumOffsetOfConsecutiveIntervals) {
    AudioArrivalStats stats;
    // All ten offsets are 0, which is the minimum the second interval is compared with.
    for (std::uint32_t i = 0; i < 10; ++i) stats.update(i, 10000, t0 + i * 10000, false);
    auto s = stats.snapshot(t0 + 100000, {}, 20, 30, false);
    EXPECT_FALSE(s.drift_valid);
    // The sender's clock runs 1% slow: each packet arrives 100 us later than its place says.
    for (std::uint32_t i = 10; i < 20; ++i) stats.update(i, 10000, t0 + i * 10100, false);
    // Packet 10 has the smallest offset, 10 * 10100 - 10 * 10000 = 1000 us; packet 19 has 1900 us.
    s = stats.snapshot(t0 + 200000, {}, 20, 30, false);
    ASSERT_TRUE(s.drift_valid);
    EXPECT_DOUBLE_EQ(s.drift_ms, 1.0);  // minimum offset went from 0 to 1000 us
}

TEST(AudioArrivalStats, AJumpOfMoreThanASecondReBaselines) {
    AudioArrivalStats stats;
    stats.update(0, 10000, t0, false);
    stats.update(1, 10000, t0 + 10000, false);
    // Its offset is 1520000 - 20000 = 1500000 us, above resync_jump_us, so it becomes the base.
    // Packet 3 then has offset 10000 - 10000 = 0.
    stats.update(2, 10000, t0 + 1'520'000, false);  // 1.5 s late
    stats.update(3, 10000, t0 + 1'530'000, false);
    const auto s = stats.snapshot(t0 + 2'000'000, {}, 20, 30, false);
    EXPECT_EQ(s.resyncs, 1u);
    EXPECT_DOUBLE_EQ(s.jitter_ms, 0.0);
    EXPECT_DOUBLE_EQ(s.spread_ms, 0.0);  // only packet 3 counts against the new baseline
    EXPECT_NE(format_audio_stats(s, false).find("drift n/a (re-baselined)"), std::string::npos);
}

TEST(AudioArrivalStats, CountersAreReportedAsGrowthAndQueueSamplesAreSummed) {
    AudioArrivalStats stats;
    stats.update(0, 10000, t0, false);
    stats.sample_queue(25);
    stats.sample_queue(18);
    stats.sample_queue(31);
    // The previous totals start at zero, so the first snapshot reports these four as they are.
    auto s = stats.snapshot(t0 + 10'000'000, {3, 5, 7, 11}, 25, 35, true);
    EXPECT_EQ(s.late, 3u);
    EXPECT_EQ(s.concealed, 5u);
    EXPECT_EQ(s.cap_drops, 7u);
    EXPECT_EQ(s.underruns, 11u);
    EXPECT_EQ(s.queue_min_ms, 18u);
    EXPECT_EQ(s.queue_max_ms, 31u);
    EXPECT_DOUBLE_EQ(s.queue_avg_ms, 74.0 / 3.0);
    EXPECT_EQ(stats.interval_start_us(), t0 + 10'000'000);

    // Nothing arrived since the last snapshot, so packets and queue read zero, while the counters
    // still show growth: late 4 - 3 = 1, cap_drops 9 - 7 = 2.
    s = stats.snapshot(t0 + 20'000'000, {4, 5, 9, 11}, 25, 35, true);
    EXPECT_EQ(s.late, 1u);
    EXPECT_EQ(s.concealed, 0u);
    EXPECT_EQ(s.cap_drops, 2u);
    EXPECT_EQ(s.underruns, 0u);
    EXPECT_EQ(s.packets, 0u);
    EXPECT_EQ(s.queue_min_ms, 0u);
    EXPECT_DOUBLE_EQ(s.queue_avg_ms, 0.0);
}

TEST(AudioArrivalStats, FormatsTheTenSecondLine) {
    AudioArrivalSnapshot s;
    s.elapsed_us = 10'004'000;
    s.packets = 1000;
    s.relay_packets = 12;
    // Prints as 34, because microseconds are divided as integers; the jitter below is rounded,
    // 1.26 to 1.3.
    s.max_gap_us = 34'999;
    s.gaps_over_20ms = 2;
    s.jitter_ms = 1.26;
    s.spread_ms = 4.0;
    s.drift_ms = -0.4;
    s.drift_valid = true;
    s.late = 1;
    s.concealed = 3;
    s.cap_drops = 4;
    s.underruns = 5;
    s.queue_min_ms = 12;
    s.queue_max_ms = 29;
    s.queue_avg_ms = 21.3;
    s.target_ms = 20;
    s.cap_ms = 30;
    EXPECT_EQ(format_audio_stats(s, false),
              "path=direct pkts=1000 (relay 12) | gap max 34 ms >20ms 2 | jitter 1.3 ms spread 4.0 ms drift -0.4 ms | "
              "late 1 concealed 3 cap_drops 4 underruns 5 | queue 12..29 avg 21.3 ms | target 20 cap 30 ms over 10.0 s");
    s.drift_valid = false;
    s.resyncs = 1;
    // s.relayed is still false here: the path word follows the second argument.
    EXPECT_NE(format_audio_stats(s, true).find("path=relay "), std::string::npos);
    EXPECT_NE(format_audio_stats(s, true).find("drift n/a (re-baselined) |"), std::string::npos);
}

}  // namespace
}  // namespace tw
