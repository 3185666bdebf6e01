#pragma once
// The bounded FIFO of encoded frames between the video reassembly and the
// decode thread. Once a frame had to be refused at a bound, only a keyframe is
// queued again: every later frame would refer to what was lost.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tw {

struct QueuedFrame {
    std::vector<std::uint8_t> bytes;
    std::uint32_t frame_id = 0;
    bool keyframe = false;
    std::uint64_t queued_us = 0;
    std::uint64_t last_datagram_us = 0;  // when its last datagram reached the reassembly (0: not known)
};

enum class QueuePush : std::uint8_t { queued = 0, stale = 1, overflow = 2, withheld = 3, stopped = 4 };

struct QueuePushResult {
    QueuePush result = QueuePush::queued;
    std::uint64_t obsolete = 0;  // queued frames a keyframe made obsolete
};

struct DecodeQueueCounters {
    std::uint64_t enqueued = 0;
    std::uint64_t stale = 0;
    std::uint64_t overflow_drops = 0;
    std::uint64_t withheld = 0;
    std::uint64_t key_evictions = 0;
};

class DecodeQueue {
public:
    static constexpr std::uint64_t kFrameBound = 32;
    static constexpr std::uint64_t kTimeBoundUs = 250000;

    std::uint64_t frame_bound = kFrameBound;
    std::uint64_t time_bound_us = kTimeBoundUs;  // 0: no time bound

    // Any thread that completes a frame.
    QueuePushResult push(QueuedFrame&& frame, std::uint64_t now_us);
    // Decode thread: waits for a frame; false once stopped and empty.
    // `remaining` is the FIFO's length after taking it.
    bool pop(QueuedFrame& out, std::size_t& remaining);
    // Shutdown: empties the FIFO, then sets the stop and wakes the consumer.
    void stop();

    std::uint64_t depth() const;
    DecodeQueueCounters counters() const;
    // Read without the lock by the run loop: a frame was refused at a bound
    // and no keyframe was queued since.
    bool dropped_at_bound() const { return dropped_at_bound_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<QueuedFrame> fifo_;
    bool stopped_ = false;
    bool withholding_ = false;
    bool has_last_ = false;
    std::uint32_t last_id_ = 0;
    DecodeQueueCounters counters_;
    std::atomic<bool> dropped_at_bound_{false};
};

}  // namespace tw
