/*
 * Measures how regularly audio packets arrive and turns each interval into one snapshot and one
 * line of text. update() takes the packets and sample_queue() the queue readings; snapshot()
 * copies the interval's figures out, clears them and starts the next interval at its own time. The
 * sequence baseline, the smoothed jitter and the last arrival outlive a snapshot, so the first
 * packet of a new interval is still compared with the one before it. A start or arrival time of
 * zero means not set.
 */
#include "media/audio_arrival_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tw {

void AudioArrivalStats::update(std::uint32_t seq, std::uint64_t frame_us, std::uint64_t now_us, bool relayed) {
    if (interval_start_us_ == 0) interval_start_us_ = now_us;
    ++packets_;
    if (relayed) ++relay_packets_;

    // A packet stamped no later than the last one adds no gap, which keeps the unsigned
    // subtraction from wrapping.
    if (last_arrival_us_ != 0 && now_us > last_arrival_us_) {
        const std::uint64_t gap = now_us - last_arrival_us_;
        max_gap_us_ = std::max(max_gap_us_, gap);
        if (gap > 20000) ++gaps_over_20ms_;
    }
    last_arrival_us_ = now_us;

    // Without a frame length there is no predicted time, so such a packet counts above but not in
    // jitter, spread or drift.
    if (frame_us == 0) return;
    if (!has_base_) {
        has_base_ = true;
        base_seq_ = seq;
        base_time_us_ = now_us;
    }

    // Arrival time minus the time the packet's place in the sequence predicts.
    const auto steps = static_cast<std::int64_t>(static_cast<std::int32_t>(seq - base_seq_));
    // The signed step count holds for reordered packets and across the 32-bit wrap: base
    // 0xFFFFFFFF and seq 1 give 2 steps, so at 10000 us a frame the packet is due 20000 us after
    // the base.
    const std::int64_t offset = static_cast<std::int64_t>(now_us) - static_cast<std::int64_t>(frame_us) * steps -
                                static_cast<std::int64_t>(base_time_us_);

    if (has_prev_) {
        const std::uint64_t x = static_cast<std::uint64_t>(std::llabs(offset - prev_offset_us_));
        // The packet that jumps becomes the base and leaves before jitter and spread see the jump.
        // Clearing has_prev_min_ keeps the next snapshot from comparing minima measured against
        // different baselines.
        if (x > resync_jump_us) {
            ++resyncs_;
            base_seq_ = seq;
            base_time_us_ = now_us;
            has_prev_ = false;
            has_minmax_ = false;
            has_prev_min_ = false;
            return;
        }
        // Running mean with gain 1/16, as in RTP's jitter estimate: from 0, a change of 16000 us
        // gives 1000 us.
        jitter_us_ += (static_cast<double>(x) - jitter_us_) / 16.0;
    }
    has_prev_ = true;
    prev_offset_us_ = offset;
    if (!has_minmax_) {
        has_minmax_ = true;
        min_offset_us_ = offset;
        max_offset_us_ = offset;
    } else {
        min_offset_us_ = std::min(min_offset_us_, offset);
        max_offset_us_ = std::max(max_offset_us_, offset);
    }
}

void AudioArrivalStats::sample_queue(std::uint32_t queued_ms) {
    if (queue_samples_ == 0 || queued_ms < queue_min_ms_) queue_min_ms_ = queued_ms;
    if (queued_ms > queue_max_ms_) queue_max_ms_ = queued_ms;
    queue_sum_ms_ += queued_ms;
    ++queue_samples_;
}

AudioArrivalSnapshot AudioArrivalStats::snapshot(std::uint64_t now_us, const AudioCounterTotals& totals,
                                                 std::uint32_t target_ms, std::uint32_t cap_ms, bool relayed) {
    AudioArrivalSnapshot s;
    s.elapsed_us = (interval_start_us_ != 0 && interval_start_us_ < now_us) ? now_us - interval_start_us_ : 0;
    s.packets = packets_;
    s.relay_packets = relay_packets_;
    s.max_gap_us = max_gap_us_;
    s.gaps_over_20ms = gaps_over_20ms_;
    s.resyncs = resyncs_;
    s.jitter_ms = jitter_us_ / 1000.0;

    if (has_minmax_) {
        s.spread_ms = static_cast<double>(max_offset_us_ - min_offset_us_) / 1000.0;
        if (has_prev_min_) {
            s.drift_valid = true;
            s.drift_ms = static_cast<double>(min_offset_us_ - prev_min_offset_us_) / 1000.0;
        }
        // An interval without offsets skips this, so the next drift is measured from the last
        // interval that had some.
        prev_min_offset_us_ = min_offset_us_;
        has_prev_min_ = true;
    }

    // The totals must not shrink between calls, since these are unsigned differences.
    s.late = totals.late - previous_totals_.late;
    s.concealed = totals.concealed - previous_totals_.concealed;
    s.cap_drops = totals.cap_drops - previous_totals_.cap_drops;
    s.underruns = totals.underruns - previous_totals_.underruns;
    previous_totals_ = totals;

    s.queue_min_ms = queue_min_ms_;
    s.queue_max_ms = queue_max_ms_;
    s.queue_avg_ms = queue_samples_ == 0 ? 0.0 : static_cast<double>(queue_sum_ms_) / queue_samples_;
    s.target_ms = target_ms;
    s.cap_ms = cap_ms;
    s.relayed = relayed;

    packets_ = 0;
    relay_packets_ = 0;
    max_gap_us_ = 0;
    gaps_over_20ms_ = 0;
    resyncs_ = 0;
    queue_min_ms_ = 0;
    queue_max_ms_ = 0;
    queue_sum_ms_ = 0;
    queue_samples_ = 0;
    interval_start_us_ = now_us;
    // Clearing the flag is enough: the next offset overwrites both extremes.
    has_minmax_ = false;
    return s;
}

std::string format_audio_stats(const AudioArrivalSnapshot& s, bool relayed) {
    char drift[32];
    if (s.drift_valid) {
        std::snprintf(drift, sizeof drift, "%+.1f ms", s.drift_ms);
    } else {
        std::snprintf(drift, sizeof drift, "n/a");
    }
    char text[420];
    // The gap is cut to whole milliseconds, and the path word comes from the argument, not from
    // s.relayed.
    std::snprintf(text, sizeof text,
                  "path=%s pkts=%llu (relay %llu) | gap max %llu ms >20ms %llu | jitter %.1f ms spread %.1f ms "
                  "drift %s%s | late %llu concealed %llu cap_drops %llu underruns %llu | queue %u..%u avg %.1f ms | "
                  "target %u cap %u ms over %.1f s",
                  relayed ? "relay" : "direct", static_cast<unsigned long long>(s.packets),
                  static_cast<unsigned long long>(s.relay_packets),
                  static_cast<unsigned long long>(s.max_gap_us / 1000),
                  static_cast<unsigned long long>(s.gaps_over_20ms), s.jitter_ms, s.spread_ms, drift,
                  s.resyncs > 0 ? " (re-baselined)" : "", static_cast<unsigned long long>(s.late),
                  static_cast<unsigned long long>(s.concealed), static_cast<unsigned long long>(s.cap_drops),
                  static_cast<unsigned long long>(s.underruns), s.queue_min_ms, s.queue_max_ms, s.queue_avg_ms,
                  s.target_ms, s.cap_ms, static_cast<double>(s.elapsed_us) / 1000000.0);
    return text;
}

}  // namespace tw
