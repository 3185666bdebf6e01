#pragma once
// How the session's audio packets arrive: gaps between them, transit jitter,
// the spread and drift of the transit offset, and the player's queue, over
// intervals that each snapshot closes.
#include <cstdint>
#include <string>

namespace tw {

struct AudioArrivalSnapshot {
    std::uint64_t elapsed_us = 0;
    std::uint64_t packets = 0;
    std::uint64_t relay_packets = 0;
    std::uint64_t max_gap_us = 0;
    std::uint64_t gaps_over_20ms = 0;
    double jitter_ms = 0.0;
    double spread_ms = 0.0;
    double drift_ms = 0.0;
    bool drift_valid = false;
    std::uint64_t resyncs = 0;
    std::uint64_t late = 0;
    std::uint64_t concealed = 0;
    std::uint64_t cap_drops = 0;
    std::uint64_t underruns = 0;
    std::uint32_t queue_min_ms = 0;
    std::uint32_t queue_max_ms = 0;
    double queue_avg_ms = 0.0;
    std::uint32_t target_ms = 0;
    std::uint32_t cap_ms = 0;
    bool relayed = false;
};

// Counter totals handed to a snapshot; it reports their growth since the last one.
struct AudioCounterTotals {
    std::uint64_t late = 0;
    std::uint64_t concealed = 0;
    std::uint64_t cap_drops = 0;
    std::uint64_t underruns = 0;
};

class AudioArrivalStats {
public:
    // A transit offset that jumps by more than this starts a new baseline.
    static constexpr std::uint64_t resync_jump_us = 1'000'000;

    void update(std::uint32_t seq, std::uint64_t frame_us, std::uint64_t now_us, bool relayed);
    // One sample of the player's queue (taken after each decoded packet).
    void sample_queue(std::uint32_t queued_ms);
    AudioArrivalSnapshot snapshot(std::uint64_t now_us, const AudioCounterTotals& totals, std::uint32_t target_ms,
                                  std::uint32_t cap_ms, bool relayed);

    std::uint64_t interval_start_us() const { return interval_start_us_; }

private:
    // Interval fields, reset by every snapshot.
    std::uint64_t packets_ = 0;
    std::uint64_t relay_packets_ = 0;
    std::uint64_t max_gap_us_ = 0;
    std::uint64_t gaps_over_20ms_ = 0;
    std::uint64_t resyncs_ = 0;
    std::uint32_t queue_min_ms_ = 0;
    std::uint32_t queue_max_ms_ = 0;
    std::uint64_t queue_sum_ms_ = 0;
    std::uint64_t queue_samples_ = 0;
    std::uint64_t interval_start_us_ = 0;
    bool has_minmax_ = false;
    std::int64_t min_offset_us_ = 0;
    std::int64_t max_offset_us_ = 0;

    // Kept across intervals.
    std::uint64_t last_arrival_us_ = 0;
    bool has_base_ = false;
    std::uint32_t base_seq_ = 0;
    std::uint64_t base_time_us_ = 0;
    bool has_prev_ = false;
    std::int64_t prev_offset_us_ = 0;
    double jitter_us_ = 0.0;
    bool has_prev_min_ = false;
    std::int64_t prev_min_offset_us_ = 0;
    AudioCounterTotals previous_totals_;
};

// The text of the ten-second audio statistics line (after "Launcher: Audio 10s: "),
// at most 419 characters.
std::string format_audio_stats(const AudioArrivalSnapshot& s, bool relayed);

}  // namespace tw
