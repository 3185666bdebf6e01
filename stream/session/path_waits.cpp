/*
 * Keeps the latest per-picture time records in a ring and turns a copy of them into a median and
 * 95th percentile per stage. One mutex covers the ring and its counter, and the summary works on
 * the copied records without the lock. A stage counts only where both its marks are usable, so
 * sample counts can differ between stages.
 */
#include "session/path_waits.h"

#include <algorithm>

namespace tw {

void PathWaitRing::record(const PathTimes& times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // written_ counts on past the capacity and the remainder picks the slot, so record 1025
    // overwrites the first one.
    ring_[written_ % kCapacity] = times;
    ++written_;
}

std::vector<PathTimes> PathWaitRing::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t held = std::min<std::uint64_t>(written_, kCapacity);
    std::vector<PathTimes> out;
    out.reserve(held);
    for (std::uint64_t i = written_ - held; i < written_; ++i) out.push_back(ring_[i % kCapacity]);
    return out;
}

void PathWaitRing::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old records stay in the array, but snapshot reads only what written_ covers.
    written_ = 0;
}

namespace {

// later - earlier in µs when both are known and in order.
bool span(std::uint64_t earlier, std::uint64_t later, std::uint64_t& out) {
    // Zero means not known. Equal marks are a valid span of 0 µs; on false, out is left as it was.
    if (earlier == 0 || later == 0 || later < earlier) return false;
    out = later - earlier;
    return true;
}

StageSpread spread(std::vector<std::uint64_t> us) {
    StageSpread s;
    s.samples = us.size();
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) {
        // Rounds to the nearest index in the sorted values: for 100 samples the median is index 50
        // and p95 is 94.55 cut to 94.
        const auto i = static_cast<std::size_t>(q * static_cast<double>(us.size() - 1) + 0.5);
        return static_cast<double>(us[std::min(i, us.size() - 1)]) / 1000.0;
    };
    s.median_ms = at(0.5);
    s.p95_ms = at(0.95);
    return s;
}

}  // namespace

PathWaitSummary summarize_path_waits(const std::vector<PathTimes>& records) {
    std::vector<std::uint64_t> receive, queue, handoff, slot, decode, draw, waits, waits_with_slot;
    for (const PathTimes& r : records) {
        std::uint64_t rv = 0, qv = 0, hv = 0, sv = 0, v = 0;
        const bool has_r = span(r.last_datagram_us, r.queued_us, rv);
        const bool has_q = span(r.queued_us, r.decode_start_us, qv);
        const bool has_h = span(r.handed_us, r.taken_us, hv);
        const bool has_s = span(r.taken_us, r.slot_us, sv);
        if (has_r) receive.push_back(rv);
        if (has_q) queue.push_back(qv);
        if (has_h) handoff.push_back(hv);
        if (has_s) slot.push_back(sv);
        if (span(r.decode_start_us, r.handed_us, v)) decode.push_back(v);
        if (span(r.slot_us, r.presented_us, v)) draw.push_back(v);
        // Waits are summed per picture before the percentiles are taken, so a picture lacking one
        // of the three parts is left out.
        if (has_r && has_q && has_h) {
            waits.push_back(rv + qv + hv);
            if (has_s) waits_with_slot.push_back(rv + qv + hv + sv);
        }
    }
    PathWaitSummary s;
    s.receive = spread(std::move(receive));
    s.queue = spread(std::move(queue));
    s.handoff = spread(std::move(handoff));
    s.slot = spread(std::move(slot));
    s.decode = spread(std::move(decode));
    s.draw = spread(std::move(draw));
    s.waits = spread(std::move(waits));
    s.waits_with_slot = spread(std::move(waits_with_slot));
    return s;
}

}  // namespace tw
