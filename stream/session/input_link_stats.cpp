/*
 * Copies loss, decoded rate and jitter from the report as they are, but takes the round trip from
 * the media socket and ignores the report's own rtt_ms.
 */
#include "session/input_link_stats.h"

#include <algorithm>
#include <cmath>

namespace tw {

LinkStatsSample make_link_stats_sample(const ClientStats& stats, double media_rtt_ms, std::uint64_t frames_given_up,
                                       bool awaiting_keyframe) {
    LinkStatsSample s;
    s.packet_loss_pct = stats.packet_loss_pct;
    s.media_rtt_ms = (std::isfinite(media_rtt_ms) && media_rtt_ms > 0.0) ? static_cast<float>(media_rtt_ms) : 0.0f;
    s.decoded_fps = stats.decoded_fps;
    s.jitter_ms = stats.jitter_ms;
    // Clamped while still 64 bits wide: a plain cast would turn 1 << 40 into 0.
    s.frames_given_up = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames_given_up, 0xFFFFFFFFu));
    s.awaiting_keyframe = awaiting_keyframe;
    return s;
}

}  // namespace tw
