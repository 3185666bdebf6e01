#pragma once
// The statistics display's rows as ready-to-show values, refreshed by the
// session's run loop and copied by the overlay under the Launcher's HUD mutex,
// and the one-second window behind its drop and loss figures.
#include <cstdint>
#include <string>

namespace tw {

struct HudSnapshot {
    std::string machine_name;  // filled by the overlay
    std::int64_t balance = -1;  // filled by the overlay (hundredths; negative = unknown)
    std::int64_t spent = -1;    // filled by the overlay
    std::string codec_text;     // filled by the overlay
    float decode_rate_fps = 0;
    float loss_1s_pct = 0;
    std::int32_t media_rtt_ms = -1;
    std::int32_t control_rtt_ms = -1;
    bool direct_media = false;
    bool relay_media = false;
    bool input_via_relay = false;
    std::string path_label;
    std::uint32_t video_width = 0;
    std::uint32_t video_height = 0;
    std::uint32_t video_fps = 0;
    std::uint32_t rate_kbps = 0;
    std::uint64_t dropped_frames = 0;
    float queue_delay_ms = 0;
    float net_loss_pct = 0;
    float jitter_drop_pct = 0;
    std::uint64_t dropped_total = 0;
    bool recovering = false;
    float recovering_s = 0;
    bool audio_on = false;
    bool audio_muted = false;
};

struct StatsWindow {
    std::uint64_t handed = 0;      // pictures handed to the render thread
    std::uint64_t latency_us = 0;  // their queue-to-decode times
    std::uint64_t packets_expected = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t dropped = 0;     // frames the pipeline dropped
    std::uint64_t frame_gaps = 0;  // frame ids the decoder never saw
};

// A round trip in ms as the display shows it: rounded, -1 when not above 0.
inline std::int32_t rounded_rtt_ms(double ms) {
    return ms > 0 ? static_cast<std::int32_t>(ms + 0.5) : -1;
}

}  // namespace tw
