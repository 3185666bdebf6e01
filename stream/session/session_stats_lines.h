#pragma once
// The texts of the session's statistics lines: the once-a-second session line,
// the ten-second TURN line, the shutdown summaries, and the loss counters'
// differences that the freeze and ten-second loss lines print.
#include <cstdint>
#include <string>

#include "transport/frame_loss_stats.h"

namespace tw {

// Empty when none of the reportable differences moved.
std::string format_loss_delta(const FrameLossStats& now, const FrameLossStats& before);

struct SessionStatsFigures {
    float loss_pct = 0;
    float decoded_fps = 0;
    double presented_fps = 0;
    float jitter_ms = 0;
    double media_rtt_ms = 0;
    double control_rtt_ms = 0;
    std::uint64_t direct_delta = 0;
    std::uint64_t relay_delta = 0;
    std::uint64_t lost_since_keyframe = 0;
    std::uint64_t withheld = 0;
    std::uint64_t repaired = 0;
    std::uint64_t idr_requests = 0;
    std::uint64_t decode_queue = 0;
    std::int32_t bitrate_kbps = 0;
};
std::string session_stats_line(const SessionStatsFigures& f);

struct TurnStatsFigures {
    bool active = false;
    bool failed = false;
    std::string relay;
    std::string peer;
    std::string label;
    double rtt_ms = 0;
    std::uint64_t media_packets = 0;
    std::uint64_t media_bytes = 0;
    std::uint64_t input_datagrams = 0;
    std::uint64_t refreshes = 0;
    std::uint64_t lifetime_s = 0;
    bool input_active = false;
};
std::string turn_stats_line(const TurnStatsFigures& f);
std::string turn_summary_line(const TurnStatsFigures& f);

struct SessionSummaryFigures {
    std::int32_t end_reason = 0;
    std::uint64_t decoded = 0;
    std::uint64_t no_output = 0;
    std::uint64_t presented = 0;
    std::uint64_t queue_drops = 0;
    std::uint64_t lost_since_keyframe = 0;
    std::uint64_t withheld = 0;
    std::uint64_t repaired = 0;
    std::uint64_t idr_requests = 0;
    std::uint64_t direct_packets = 0;
    std::uint64_t relay_packets = 0;
    std::uint64_t audio_packets = 0;
    std::uint64_t audio_decrypt_failures = 0;
};
std::string session_summary_line(const SessionSummaryFigures& f);

struct InputPathCounts {
    std::uint64_t total = 0, mux = 0, dedicated = 0, relay = 0, failed = 0;
};
std::string input_summary_line(const InputPathCounts& c);

}  // namespace tw
