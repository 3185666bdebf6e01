/*
 * Passes encoded frames from producers to the decode thread under one mutex. push() either refuses
 * a frame or appends it and wakes the consumer; pop() blocks until there is a frame or a stop. A
 * refusal at a bound starts withholding, which lasts until a keyframe clears the queue.
 */
#include "session/decode_queue.h"

namespace tw {

QueuePushResult DecodeQueue::push(QueuedFrame&& frame, std::uint64_t now_us) {
    QueuePushResult out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            out.result = QueuePush::stopped;
            return out;
        }
        // A keyframe depends on no earlier frame, so it replaces the backlog and skips the stale
        // and bound checks.
        if (frame.keyframe) {
            out.obsolete = fifo_.size();
            counters_.key_evictions += fifo_.size();
            fifo_.clear();
            withholding_ = false;
            dropped_at_bound_.store(false, std::memory_order_release);
        } else {
            if (withholding_) {
                ++counters_.withheld;
                out.result = QueuePush::withheld;
                return out;
            }
            // The signed difference survives id wraparound: after 0xFFFFFFFF, id 0 gives 1 and
            // counts as newer.
            if (has_last_ && static_cast<std::int32_t>(frame.frame_id - last_id_) <= 0) {
                ++counters_.stale;
                out.result = QueuePush::stale;
                return out;
            }
            std::uint64_t age = 0;
            // Age stays 0 if the oldest frame's time is ahead of now_us; the unsigned subtraction
            // would otherwise wrap to a huge age.
            if (!fifo_.empty() && fifo_.front().queued_us < now_us) age = now_us - fifo_.front().queued_us;
            if (fifo_.size() >= frame_bound || (time_bound_us != 0 && age > time_bound_us)) {
                ++counters_.overflow_drops;
                withholding_ = true;
                dropped_at_bound_.store(true, std::memory_order_release);
                out.result = QueuePush::overflow;
                return out;
            }
        }
        frame.queued_us = now_us;
        // A keyframe sets last_id_ even to an older id, so the frames that follow it are not
        // judged stale.
        if (!has_last_ || frame.keyframe || static_cast<std::int32_t>(frame.frame_id - last_id_) > 0) {
            last_id_ = frame.frame_id;
        }
        has_last_ = true;
        fifo_.push_back(std::move(frame));
        ++counters_.enqueued;
    }
    condition_.notify_one();
    return out;
}

bool DecodeQueue::pop(QueuedFrame& out, std::size_t& remaining) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return !fifo_.empty() || stopped_; });
    // An empty queue here means the wait ended because of the stop.
    if (fifo_.empty()) return false;
    out = std::move(fifo_.front());
    fifo_.pop_front();
    remaining = fifo_.size();
    return true;
}

void DecodeQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fifo_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    condition_.notify_all();
}

std::uint64_t DecodeQueue::depth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fifo_.size();
}

DecodeQueueCounters DecodeQueue::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

}  // namespace tw
