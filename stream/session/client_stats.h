#pragma once
// The session's link statistics, computed every 100 ms by the StatsReporter,
// forwarded to the agent on the input path and shown by the event loop.

namespace tw {

struct ClientStats {
    float rtt_ms = 0.0f;           // smoothed control round trip
    float packet_loss_pct = 0.0f;  // video packet loss over the last window
    float decoded_fps = 0.0f;      // pictures decoded per second over the last window
    float jitter_ms = 0.0f;        // std. deviation of video packet inter-arrival times
};

}  // namespace tw
