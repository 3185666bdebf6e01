/*
 * Tests the record ring and the stage summary with made-up pictures whose stage lengths are known.
 * The picture helper chains the marks, each one being the previous mark plus a stage length, so an
 * expected span is simply the number passed in. Tests that need a missing or reversed mark change
 * one field afterwards. The last test reads while another thread writes.
 */
#include "session/path_waits.h"

#include <gtest/gtest.h>

#include <thread>

namespace tw {
namespace {

// One picture whose stages took receive, queue, decode, hand-off, slot and draw µs.
PathTimes picture(std::uint64_t start, std::uint64_t receive, std::uint64_t queue, std::uint64_t decode,
                  std::uint64_t handoff, std::uint64_t slot, std::uint64_t draw) {
    // A start of 0 would make the arrival count as unknown, so the callers pass nonzero starts.
    PathTimes t;
    t.last_datagram_us = start;
    t.queued_us = t.last_datagram_us + receive;
    t.decode_start_us = t.queued_us + queue;
    t.handed_us = t.decode_start_us + decode;
    t.taken_us = t.handed_us + handoff;
    t.slot_us = t.taken_us + slot;
    t.presented_us = t.slot_us + draw;
    return t;
}

TEST(PathWaitRing, KeepsTheNewestRecordsOldestFirst) {
    PathWaitRing ring;
    EXPECT_TRUE(ring.snapshot().empty());
    const std::size_t total = PathWaitRing::kCapacity + 10;
    // The ring holds 1024 of these 1034 records, so the first 10 are overwritten and the oldest
    // left is number 11.
    for (std::size_t i = 1; i <= total; ++i) ring.record(picture(i * 1000, 1, 1, 1, 1, 1, 1));
    const auto held = ring.snapshot();
    ASSERT_EQ(held.size(), PathWaitRing::kCapacity);
    EXPECT_EQ(held.front().last_datagram_us, 11u * 1000);
    EXPECT_EQ(held.back().last_datagram_us, total * 1000);
    ring.clear();
    EXPECT_TRUE(ring.snapshot().empty());
}

TEST(PathWaitRing, SummaryGivesEachStageAndTheSumOfWaits) {
    // 100 pictures: stage k of picture i takes (i + 1) * factor µs, so the
    // median is the 50th value and the 95th percentile the 95th.
    std::vector<PathTimes> records;
    for (std::uint64_t i = 0; i < 100; ++i) {
        const std::uint64_t n = i + 1;
        records.push_back(picture(1'000'000 + i * 20'000, 10 * n, 20 * n, 1000 * n, 30 * n, 40 * n, 500 * n));
    }
    const PathWaitSummary s = summarize_path_waits(records);
    struct Row {
        const char* name;
        StageSpread spread;
        // Stage length in ms for n = 1; the waits row is 10 + 20 + 30 µs and the slot adds 40.
        double per_n_ms;
    } rows[] = {
        {"receive", s.receive, 0.010}, {"queue", s.queue, 0.020},     {"handoff", s.handoff, 0.030},
        {"slot", s.slot, 0.040},       {"decode", s.decode, 1.000},   {"draw", s.draw, 0.500},
        {"waits", s.waits, 0.060},     {"waits_with_slot", s.waits_with_slot, 0.100},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.spread.samples, 100u);
        // Index 50 of the sorted values is n = 51, and index 94 is n = 95.
        EXPECT_NEAR(r.spread.median_ms, 51 * r.per_n_ms, 1e-9);
        EXPECT_NEAR(r.spread.p95_ms, 95 * r.per_n_ms, 1e-9);
    }
}

TEST(PathWaitRing, StagesWithoutBothMarksAreLeftOut) {
    PathTimes unknown_arrival = picture(1000, 5, 5, 5, 5, 5, 5);
    unknown_arrival.last_datagram_us = 0;  // delivered by the reassembly's poll
    PathTimes out_of_order = picture(1000, 5, 5, 5, 5, 5, 5);
    // Only the hand-off is lost: the slot mark is still later than the taken mark, so that span
    // stays valid.
    out_of_order.taken_us = out_of_order.handed_us - 1;
    const PathWaitSummary s = summarize_path_waits({unknown_arrival, out_of_order, picture(1000, 7, 7, 7, 7, 7, 7)});
    EXPECT_EQ(s.receive.samples, 2u);
    EXPECT_EQ(s.queue.samples, 3u);
    EXPECT_EQ(s.handoff.samples, 2u);
    // Only the third picture has receive, queue and hand-off together: 3 * 7 µs = 0.021 ms.
    EXPECT_EQ(s.waits.samples, 1u);
    EXPECT_NEAR(s.waits.median_ms, 0.021, 1e-9);
}

TEST(PathWaitRing, ARecorderAndAReaderOnTwoThreads) {
    PathWaitRing ring;
    std::thread writer([&] {
        for (std::uint64_t i = 1; i <= 5000; ++i) ring.record(picture(i, 1, 1, 1, 1, 1, 1));
    });
    for (int i = 0; i < 50; ++i) {
        for (const PathTimes& t : ring.snapshot()) {
            // Each record is built with six stages of 1 µs, so a mix of two records would break
            // this sum. Early snapshots may be empty and check nothing.
            ASSERT_EQ(t.presented_us, t.last_datagram_us + 6);  // never a torn record
        }
    }
    writer.join();
    const auto held = ring.snapshot();
    ASSERT_EQ(held.size(), PathWaitRing::kCapacity);
    EXPECT_EQ(held.back().last_datagram_us, 5000u);
}

}  // namespace
}  // namespace tw
