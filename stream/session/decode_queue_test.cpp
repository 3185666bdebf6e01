/*
 * Checks which frames the queue accepts, what each refusal counts, and how stopping ends the
 * consumer. The first three tests run on one thread and pass made-up microsecond times to push(),
 * so the age limit is tested without sleeping. The last two run pop() on a second thread as well
 * and join it before the final checks.
 */
#include "session/decode_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace tw {
namespace {

// queued_us is left 0 because push() overwrites it with its own now_us.
QueuedFrame frame(std::uint32_t id, bool key = false, std::size_t bytes = 10) {
    return QueuedFrame{std::vector<std::uint8_t>(bytes, static_cast<std::uint8_t>(id)), id, key, 0};
}

TEST(DecodeQueue, BoundThenWithholdingUntilAKeyframeEmptiesTheQueue) {
    DecodeQueue q;
    ASSERT_EQ(q.push(frame(1, true), 1000).result, QueuePush::queued);
    // Keyframe 1 and frames 2 to 32 fill the queue to its bound of 32.
    for (std::uint32_t id = 2; id <= 32; ++id) ASSERT_EQ(q.push(frame(id), 1000).result, QueuePush::queued) << id;
    EXPECT_EQ(q.depth(), 32u);
    EXPECT_FALSE(q.dropped_at_bound());
    EXPECT_EQ(q.push(frame(33), 1000).result, QueuePush::overflow);
    EXPECT_TRUE(q.dropped_at_bound());
    EXPECT_EQ(q.push(frame(34), 1000).result, QueuePush::withheld);
    EXPECT_EQ(q.push(frame(35), 1000).result, QueuePush::withheld);
    const QueuePushResult key = q.push(frame(36, true), 1000);
    EXPECT_EQ(key.result, QueuePush::queued);
    EXPECT_EQ(key.obsolete, 32u);
    EXPECT_FALSE(q.dropped_at_bound());
    EXPECT_EQ(q.depth(), 1u);
    EXPECT_EQ(q.push(frame(37), 1000).result, QueuePush::queued);
    const DecodeQueueCounters c = q.counters();
    // Frames 1 to 32, keyframe 36 and frame 37 make 34; 33 to 35 were refused.
    EXPECT_EQ(c.enqueued, 34u);
    EXPECT_EQ(c.overflow_drops, 1u);
    EXPECT_EQ(c.withheld, 2u);
    EXPECT_EQ(c.key_evictions, 32u);
    EXPECT_EQ(c.stale, 0u);
}

TEST(DecodeQueue, TimeBoundCountsFromTheOldestQueuedFrame) {
    DecodeQueue q;
    ASSERT_EQ(q.push(frame(1, true), 1000000).result, QueuePush::queued);
    // Exactly 250 ms old: still accepted.
    EXPECT_EQ(q.push(frame(2), 1250000).result, QueuePush::queued);
    // 1250001 - 1000000 is 250001 us, one over the bound. Frame 2 is younger, but the front of the
    // queue sets the age.
    EXPECT_EQ(q.push(frame(3), 1250001).result, QueuePush::overflow);
    EXPECT_EQ(q.depth(), 2u);
}

TEST(DecodeQueue, StaleIdsAndAnOlderKeyframe) {
    DecodeQueue q;
    // The first frame need not be a keyframe, since there is no last id to compare with.
    ASSERT_EQ(q.push(frame(10), 1).result, QueuePush::queued);
    EXPECT_EQ(q.push(frame(10), 2).result, QueuePush::stale);
    EXPECT_EQ(q.push(frame(9), 3).result, QueuePush::stale);
    // A keyframe with an older id is queued and becomes the newest id.
    EXPECT_EQ(q.push(frame(5, true), 4).result, QueuePush::queued);
    EXPECT_EQ(q.push(frame(6), 5).result, QueuePush::queued);
    EXPECT_EQ(q.counters().stale, 2u);
    // Ids wrap around as 32-bit sequence numbers.
    DecodeQueue w;
    ASSERT_EQ(w.push(frame(0xFFFFFFFFu), 1).result, QueuePush::queued);
    EXPECT_EQ(w.push(frame(0), 2).result, QueuePush::queued);
}

TEST(DecodeQueue, StopRefusesEverythingAndWakesTheConsumer) {
    DecodeQueue q;
    ASSERT_EQ(q.push(frame(1, true), 1).result, QueuePush::queued);
    QueuedFrame out;
    // Starts at 9 so that the 0 checked below must come from pop().
    std::size_t remaining = 9;
    ASSERT_TRUE(q.pop(out, remaining));
    EXPECT_EQ(out.frame_id, 1u);
    EXPECT_EQ(out.queued_us, 1u);
    EXPECT_EQ(remaining, 0u);
    std::thread consumer([&] {
        QueuedFrame f;
        std::size_t r = 0;
        EXPECT_FALSE(q.pop(f, r));
    });
    q.stop();
    consumer.join();
    EXPECT_EQ(q.push(frame(2, true), 2).result, QueuePush::stopped);
    EXPECT_EQ(q.push(frame(3), 2).result, QueuePush::stopped);
    EXPECT_EQ(q.depth(), 0u);
}

// One producer and one consumer: every frame pushed is either refused with a
// count or popped exactly once, in order.
TEST(DecodeQueue, ProducerAndConsumerKeepOrderAndCounts) {
    DecodeQueue q;
    std::vector<std::uint32_t> popped;
    std::thread consumer([&] {
        QueuedFrame f;
        std::size_t r = 0;
        while (q.pop(f, r)) popped.push_back(f.frame_id);
    });
    std::uint64_t refused = 0;
    for (std::uint32_t id = 1; id <= 5000; ++id) {
        // Ids 1, 501 and so on up to 4501 are keyframes. Times run only from 1 to 5000 us, so just
        // the bound of 32 frames can start a refusal here.
        const auto r = q.push(frame(id, id % 500 == 1), id);
        if (r.result != QueuePush::queued) ++refused;
    }
    while (q.depth() != 0) std::this_thread::yield();
    // stop() discards queued frames, so the queue is drained first; otherwise accepted frames
    // would go missing from popped.
    q.stop();
    consumer.join();
    const DecodeQueueCounters c = q.counters();
    EXPECT_EQ(c.enqueued + c.overflow_drops + c.withheld + c.stale, 5000u);
    // Evicted frames were counted as enqueued but never popped.
    EXPECT_EQ(c.enqueued - c.key_evictions, popped.size());
    EXPECT_TRUE(std::is_sorted(popped.begin(), popped.end()));
    EXPECT_EQ(refused, c.overflow_drops + c.withheld + c.stale);
}

}  // namespace
}  // namespace tw
