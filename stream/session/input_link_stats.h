#pragma once
// The link statistics the session sends to the agent on the input path, from
// one statistics report and the video path's own figures.
#include <cstdint>

#include "session/client_stats.h"
#include "transport/input_sender.h"

namespace tw {

// media_rtt_ms: the media socket's smoothed round trip (0 when not finite or
// not above 0); frames_given_up is clamped to the u32 range.
LinkStatsSample make_link_stats_sample(const ClientStats& stats, double media_rtt_ms, std::uint64_t frames_given_up,
                                       bool awaiting_keyframe);

}  // namespace tw
