/*
 * Turns counters and figures into one-line texts for the log; nothing here writes to the log or
 * keeps state between calls. The loss text compares two snapshots of the same counters and may
 * come out empty, while the other functions return a full line even for zero figures. Empty names
 * in the TURN figures get a placeholder, so the fields of a line keep their place.
 */
#include "session/session_stats_lines.h"

#include <cstdio>

#include <fmt/format.h>

namespace tw {

// Subtracts into a positional array, so one index serves both the report check and the text. `now`
// must be the later snapshot: the subtraction is unsigned, and a counter lower than in `before`
// would wrap to a huge number.
std::string format_loss_delta(const FrameLossStats& now, const FrameLossStats& before) {
    const auto d = [](std::uint64_t a, std::uint64_t b) { return static_cast<unsigned long long>(a - b); };
    // The order here is shared with kReportable and the format string below, so a counter added in
    // the middle shifts the indexes of both.
    const unsigned long long v[19] = {
        d(now.lost_reorder, before.lost_reorder), d(now.superseded, before.superseded), d(now.idle, before.idle),
        d(now.lifetime, before.lifetime),         d(now.evicted, before.evicted),       d(now.key, before.key),
        d(now.fec_none, before.fec_none),         d(now.fec_short, before.fec_short),   d(now.fec_enough, before.fec_enough),
        d(now.solves, before.solves),             d(now.solve_failed, before.solve_failed),
        d(now.stale_data, before.stale_data),     d(now.stale_fec, before.stale_fec),   d(now.late_lt25, before.late_lt25),
        d(now.late_lt50, before.late_lt50),       d(now.late_lt100, before.late_lt100), d(now.late_lt250, before.late_lt250),
        d(now.late_lt500, before.late_lt500),     d(now.late_ge500, before.late_ge500),
    };
    // The key and the fec none/short/enough/failed counts only qualify a loss
    // already counted elsewhere; alone they make no text.
    static constexpr int kReportable[] = {0, 1, 2, 3, 4, 9, 11, 12, 13, 14, 15, 16, 17, 18};
    bool any = false;
    for (int i : kReportable) any = any || v[i] != 0;
    // With fec_none up by 2 and all else still, v[6] is 2 but 6 is not in the list, so the text is
    // empty.
    if (!any) return {};
    char text[400];
    // Bounded by the buffer: a text over 399 characters is cut, not written past the end.
    std::snprintf(text, sizeof(text),
                  "lost reorder=%llu superseded=%llu idle=%llu lifetime=%llu evicted=%llu (key %llu) | fec none=%llu "
                  "short=%llu enough=%llu solves=%llu failed=%llu | stale data=%llu fec=%llu | late-after-loss "
                  "<25:%llu <50:%llu <100:%llu <250:%llu <500:%llu >=500:%llu",
                  v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15],
                  v[16], v[17], v[18]);
    return text;
}

std::string session_stats_line(const SessionStatsFigures& f) {
    // Direct wins when both paths carried packets: +700 direct and +5 relay print path=direct.
    const char* path = f.direct_delta != 0 ? "direct" : (f.relay_delta != 0 ? "relay" : "none");
    return fmt::format(
        "Session stats: loss={:.2f}% decoded={:.1f} fps, presented={:.1f} fps, jitter={:.1f} ms, media_rtt={:.0f} ms, "
        "control_rtt={:.0f} ms, video pkts direct=+{} relay=+{} (path={}), lost={} withheld={} repaired={}, idr={}, "
        "decode_queue={}, bitrate={} kbps",
        f.loss_pct, f.decoded_fps, f.presented_fps, f.jitter_ms, f.media_rtt_ms, f.control_rtt_ms, f.direct_delta,
        f.relay_delta, path, f.lost_since_keyframe, f.withheld, f.repaired, f.idr_requests, f.decode_queue,
        f.bitrate_kbps);
}

std::string turn_stats_line(const TurnStatsFigures& f) {
    return fmt::format(
        "TURN stats: active={} failed={} relay={} peer={} media={} pkts / {} bytes, input={} datagrams, refreshes={}, "
        "lifetime={}s, input_active={}",
        f.active, f.failed, f.relay.empty() ? "-" : f.relay, f.peer.empty() ? "-" : f.peer, f.media_packets,
        f.media_bytes, f.input_datagrams, f.refreshes, f.lifetime_s, f.input_active);
}

// Unlike the periodic line, this one names the relay's label and round trip, and tells of a failed
// setup by a suffix rather than a field.
std::string turn_summary_line(const TurnStatsFigures& f) {
    return fmt::format(
        "Launcher: TURN summary - relay={} ({}) peer={} rtt={:.1f}ms media={} pkts / {} bytes, input={} datagrams, "
        "refreshes={}{}",
        f.relay.empty() ? "-" : f.relay, f.label.empty() ? "TURN relay" : f.label, f.peer.empty() ? "-" : f.peer,
        f.rtt_ms, f.media_packets, f.media_bytes, f.input_datagrams, f.refreshes, f.failed ? " (setup failed)" : "");
}

std::string session_summary_line(const SessionSummaryFigures& f) {
    // Codes other than 1 and 2, 0 among them, read as "player/app", so a new end code needs its
    // own branch here.
    const char* end = f.end_reason == 1 ? "control channel closed"
                                        : (f.end_reason == 2 ? "watchdog: no display" : "player/app");
    return fmt::format(
        "Launcher: session summary - end={}, decoded={} (no output {}), presented={}, decode-queue drops={}, frames "
        "lost since the last keyframe={}, withheld={}, repaired={}, IDR requests={}, video packets direct={} relay={}, "
        "audio packets={} (decrypt fails {})",
        end, f.decoded, f.no_output, f.presented, f.queue_drops, f.lost_since_keyframe, f.withheld, f.repaired,
        f.idr_requests, f.direct_packets, f.relay_packets, f.audio_packets, f.audio_decrypt_failures);
}

// The total is printed as the caller gives it, not summed from the four counts.
std::string input_summary_line(const InputPathCounts& c) {
    char text[160];
    std::snprintf(text, sizeof(text), "mux=%llu dedicated=%llu relay=%llu failed=%llu",
                  static_cast<unsigned long long>(c.mux), static_cast<unsigned long long>(c.dedicated),
                  static_cast<unsigned long long>(c.relay), static_cast<unsigned long long>(c.failed));
    return fmt::format("Launcher: input summary - {} datagrams ({})", c.total, text);
}

}  // namespace tw
