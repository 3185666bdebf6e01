// The session's run loop: stall watch and watchdog, keyframe recovery, freeze
// measurement, the statistics display and the statistics lines.
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "platform/clock/clock.h"
#include "session/control_messages.h"
#include "session/launcher.h"
#include "session/launcher_video.h"
#include "session/session_stats_lines.h"
#include "session/stats_reporter.h"

namespace tw {

// Runs the session on the calling thread until one of three exits: shutting_down_ is seen at the
// top of a pass, running_ is found cleared after the sleep, or the watchdog below clears running_
// itself. The stall check comes before the stages, so a stage that blocks also delays the
// watchdog.
void Launcher::run_loop() {
    if (!running_.load(std::memory_order_acquire)) return;
    spdlog::info("Launcher: entering main run loop");
    LauncherVideo* v = video_.get();
    bool first = true;
    std::uint64_t ref_presented = 0, ref_ms = 0, last_recovering_line_ms = 0;
    bool recovering_logged = false;
    for (;;) {
        if (shutting_down_.load(std::memory_order_acquire)) break;

        const std::uint64_t now = now_us() / 1000;
        const std::uint64_t presented = v ? v->pipeline_presented.load() : 0;
        int level = 0;
        // The first pass sets the reference, so the stall clock starts when the loop is entered
        // and not at the first picture. A session that presents nothing therefore also reaches the
        // watchdog. Example: with ref_ms 5000 and no new picture, now = 8200 gives d = 3200 and
        // level 1, and now = 15000 gives 10000 and level 2.
        if (first) {
            first = false;
            ref_presented = presented;
            ref_ms = now;
        } else if (presented == ref_presented) {
            const std::uint64_t d = now > ref_ms ? now - ref_ms : 0;
            level = d >= 10000 ? 2 : (d >= 3000 ? 1 : 0);
        } else {
            ref_presented = presented;
            ref_ms = now;
        }
        // Computed again after the reference may have moved, so it is 0 on a pass that saw a new
        // picture. The comparison keeps the unsigned subtraction from wrapping.
        const std::uint64_t stall = now > ref_ms ? now - ref_ms : 0;
        Depacketizer* dp = v ? v->depacketizer.get() : nullptr;
        const int waiting_for_idr = dp && dp->awaiting_keyframe.load() ? 1 : 0;
        const std::uint64_t requests = v ? v->keyframe_request_total() : 0;

        // Spaces the warnings at least 3 s apart, so one stall logs at about 3, 6 and 9 s before
        // the watchdog takes over. recovering_logged matters for the first warning alone: a later
        // stall needs 3 s of its own, so the time test already passes by then.
        if (level == 1 && (!recovering_logged || now - last_recovering_line_ms >= 3000)) {
            recovering_logged = true;
            last_recovering_line_ms = now;
            spdlog::warn("Launcher: recovering — no new picture for {:.1f} s (waiting_for_idr={}, {} lost, {} withheld, "
                         "{} IDR request(s))",
                         stall / 1000.0, waiting_for_idr, dp ? dp->lost.load() : 0, dp ? dp->withheld.load() : 0,
                         requests);
        }
        if (level == 2) {
            RelayFigures relay;
            // The relay stage is optional and may return false; both cases count as 0 datagrams.
            // Having direct and relay counts side by side in the log shows whether video packets
            // arrived at all or arrived and were not displayed.
            const std::uint64_t relay_datagrams =
                stages.relay_figures && stages.relay_figures(relay) ? relay.media_packets : 0;
            const std::uint64_t direct_datagrams = v && v->receiver ? v->receiver->packets() : 0;
            spdlog::error(
                "Launcher: watchdog - no displayed frame for {:.1f} s (reason=no_display, waiting_for_idr={}, {} IDR "
                "request(s), decoded={}, video packets direct={} relay={}); ending the session so the app can retry",
                stall / 1000.0, waiting_for_idr, requests, v ? v->pipeline_decoded.load() : 0, direct_datagrams,
                relay_datagrams);
            // The exchange succeeds only while the reason is still kEndNone, so a reason set
            // earlier by another path is kept. It comes before the release store to running_, so a
            // thread that reads running_ as false with acquire order also sees the reason.
            std::int32_t none = kEndNone;
            end_reason_.compare_exchange_strong(none, kEndWatchdog, std::memory_order_acq_rel);
            running_.store(false, std::memory_order_release);
            break;
        }

        run_stage(stages.apply_late_candidates);
        run_stage(stages.forward_input);
        // keyframe_recovery dereferences the depacketizer without a check, so this test for dp is
        // its precondition.
        if (v && dp) v->keyframe_recovery();
        if (v) {
            // These three are called on each pass but limit themselves: the snapshot to once per
            // 100 ms, the pipeline line to once per 10 s, and the session line to once per second.
            v->publish_hud_snapshot(now_us());
            v->pipeline_statistics(now_us());
            v->log_session_stats(now_us());
        }
        if (stages.audio_turn) stages.audio_turn(now_us());

        // Sets the polling pace. Input forwarding and keyframe requests run on this thread too, so
        // a longer sleep would add directly to their delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!running_.load(std::memory_order_acquire)) break;
    }
    spdlog::info("Launcher: run loop exited");
}

// ---- keyframe recovery and freezes ----------------------------------------------

void LauncherVideo::keyframe_recovery() {
    // Decides on each pass whether a keyframe has to be requested and over which path. While the
    // gate is open, media and control requests go out on their own timers; while it is closed,
    // nothing is sent until a deadline forces both. The recovery and freeze fields are plain
    // members, used here and in the methods the run loop calls on the same thread.
    Launcher& l = launcher;
    Depacketizer& dp = *depacketizer;
    // Limits the depacketizer poll to once per 5 ms, although the loop comes round about every
    // millisecond. It runs before the loads below so that they see what the poll changed.
    if (now_us() - last_poll_us >= 5000) {
        last_poll_us = now_us();
        dp.poll();
    }
    const bool awaiting = dp.awaiting_keyframe.load();
    const std::uint64_t lost = dp.lost.load();
    const std::uint32_t last_complete = dp.last_complete_frame.load();
    // True once a frame has completed after the most recent loss, which shows that whole frames
    // are getting through again.
    const bool whole = dp.completed.load() > dp.completed_at_last_loss.load();
    const bool queue_dropped = queue.dropped_at_bound();
    const bool waiting = awaiting || queue_dropped;
    // Must run before the early return and before any request is sent. The end of a freeze is
    // detected inside it even when waiting is already false, and a freeze has to be open for the
    // first request below to be counted in its record.
    report_recovery(waiting, queue_dropped);

    const std::uint64_t now = now_us() / 1000;
    if (!waiting) {
        in_recovery = false;
        recovery_start_ms = 0;
        lost_at_start = 0;
        return;
    }
    // Opens a new episode. Clearing last_forced_ms lets the first forced request go as soon as the
    // deadline is met, while the media and control timers carry over, so quick successive episodes
    // cannot exceed the normal request spacing.
    if (!in_recovery) {
        in_recovery = true;
        recovery_start_ms = now;
        lost_at_start = lost;
        last_forced_ms = 0;
        ++recoveries;
    }
    // With no loss recorded so far there is nothing to wait out, so the gate is open from the
    // start; otherwise it needs a whole frame since the last loss.
    const bool gate_open = whole || lost == 0;
    const std::uint64_t new_losses = lost > lost_at_start ? lost - lost_at_start : 0;
    // Ends the wait after 2 s or after 180 further losses, whichever comes first. Losses count
    // from the start of the episode: with lost_at_start 40, the deadline is met as soon as lost
    // reaches 220, even within the first second.
    const bool deadline = now - recovery_start_ms >= 2000 || new_losses >= 180;
    const std::uint64_t last_media = last_media_request_ms.load();
    const std::uint64_t last_control = last_control_request_ms.load();
    // A stored time of 0 means nothing has been sent yet, so the request is due at once. With the
    // gate open from time 0, media requests go at about 0, 500, 1000 and 1500 ms and control
    // requests at 0 and 1500 ms.
    const bool media_due = last_media == 0 || now - last_media >= 500;
    const bool control_due = last_control == 0 || now - last_control >= 1500;
    const bool forced_due = last_forced_ms == 0 || now - last_forced_ms >= 2000;

    bool send_media = false, send_control = false, forced = false;
    if (gate_open) {
        if (media_due) {
            last_media_request_ms.store(now);
            media_requests.fetch_add(1);
            send_media = true;
        }
        if (control_due) {
            last_control_request_ms.store(now);
            control_requests.fetch_add(1);
            send_control = true;
        }
    } else if (deadline && forced_due) {
        // A forced request uses both paths and restarts both normal timers, so a gate that opens
        // just afterwards does not trigger a duplicate straight away. If the gate stays closed,
        // the next forced request follows 2 s later.
        last_forced_ms = now;
        last_media_request_ms.store(now);
        last_control_request_ms.store(now);
        ++forced_requests;
        media_requests.fetch_add(1);
        control_requests.fetch_add(1);
        send_media = send_control = forced = true;
    }
    if (!send_media && !send_control) return;
    // Rises by one per sending pass, even when both paths are used, whereas media_requests and
    // control_requests count per path.
    dp.idr_requests.fetch_add(1);
    if (send_media) {
        if (l.stages.media_keyframe_request) l.stages.media_keyframe_request();
        if (in_freeze) ++freeze.media_requests;
    }
    if (send_control) {
        if (in_freeze) ++freeze.control_requests;
        l.send_control(request_idr_message());
        // Logged for control requests and not for media-only passes, which keeps the more frequent
        // media requests out of the log. The number after # is the control count.
        spdlog::info("Launcher: waiting for IDR — request #{} (media {}, forced {}) ({} lost, {} withheld, last complete "
                     "frame {}{})",
                     control_requests.load(), media_requests.load(), forced_requests, lost, dp.withheld.load(),
                     last_complete, queue_dropped ? "; decode queue dropped at its bound" : "");
    }
    if (forced) {
        spdlog::warn("Launcher: IDR deadline — forcing a request on both paths (gate closed: no whole frame since the "
                     "loss)");
    }
}

// Tracks one freeze at a time, from the first pass that sees waiting to the first keyframe decoded
// after that moment. The end does not depend on waiting: if waiting clears without such a
// keyframe, the freeze stays open. If waiting still holds after the end, the next pass opens a new
// freeze.
void LauncherVideo::report_recovery(bool waiting, bool queue_dropped) {
    if (!depacketizer) return;
    const std::uint64_t t = now_us();
    if (!freeze_armed) {
        // Arms the measurement once a keyframe has been decoded, so the wait for the very first
        // picture is not counted as a freeze.
        if (keyframe_decoded_us.load() != 0) freeze_armed = true;
        return;
    }
    bool began = false, ended = false;
    if (!in_freeze) {
        if (waiting) {
            in_freeze = true;
            freeze = FreezeRecord{};
            freeze.start_us = t;
            began = true;
        }
    } else {
        const std::uint64_t decoded = keyframe_decoded_us.load();
        if (decoded > freeze.start_us) {
            freeze.keyframe_decoded_us = decoded;
            const std::uint64_t complete = keyframe_complete_us.load();
            // The keyframe may have been completed before the freeze began, for example while it
            // sat in the decode queue. The completion time, id and size then keep the defaults of
            // the record, and the log line prints 0 ms for both partial times.
            if (complete > freeze.start_us) {
                freeze.keyframe_complete_us = complete;
                freeze.keyframe_id = last_keyframe_id.load();
                freeze.keyframe_bytes = last_keyframe_bytes.load();
            }
            // The number runs on for the whole session, while freeze_count and the totals beside
            // it are cleared by pipeline_statistics after each of its lines.
            freeze.number = ++recovery_number;
            in_freeze = false;
            ++freeze_count;
            const std::uint64_t length = decoded - freeze.start_us;
            freeze_total_us += length;
            freeze_max_us = std::max(freeze_max_us, length);
            ended = true;
        }
    }
    if (began) {
        // The cause is what was lost since the baseline, which moves when a freeze ends. Losses
        // from the quiet time between two freezes are therefore included in the next cause.
        freeze_cause = format_loss_delta(depacketizer->loss_stats(), loss_baseline);
        const std::uint64_t never = depacketizer->never_seen.load();
        if (never > never_seen_baseline) freeze_cause += " | never-seen=" + std::to_string(never - never_seen_baseline);
        if (queue_dropped) freeze_cause += " | decode queue bound";
        if (freeze_cause.empty()) freeze_cause = "unattributed";
    }
    if (ended) {
        loss_baseline = depacketizer->loss_stats();
        never_seen_baseline = depacketizer->never_seen.load();
        const std::uint64_t length = freeze.keyframe_decoded_us - freeze.start_us;
        // Thins out the log after 50 freezes without hiding long ones. Freeze 57 lasting 300 ms is
        // skipped, freeze 60 is logged, and freeze 57 lasting 1.2 s would be logged too.
        if (freeze.number <= 50 || freeze.number % 10 == 0 || length >= 1000000) {
            const std::uint64_t s = freeze.start_us, c = freeze.keyframe_complete_us, d = freeze.keyframe_decoded_us;
            spdlog::info(
                "Launcher: recovery #{} - picture frozen {} ms: loss -> keyframe complete {} ms, -> decoded {} ms; "
                "keyframe frame {} {} KB; {} media + {} control request(s); cause: {}",
                freeze.number, length / 1000, c > s ? (c - s) / 1000 : 0, d > c && c > s ? (d - c) / 1000 : 0,
                freeze.keyframe_id, freeze.keyframe_bytes / 1024, freeze.media_requests, freeze.control_requests,
                freeze_cause);
        }
    }
}

// While rendering is inactive the time stamp is left alone, so the first line after it becomes
// active can come at once and cover more than 10 s.
void LauncherVideo::pipeline_statistics(std::uint64_t now) {
    if (last_pipeline_stats_us == 0) last_pipeline_stats_us = now;
    if (now - last_pipeline_stats_us < 10000000 || !render_active.load()) return;
    last_pipeline_stats_us = now;
    const DecodeQueueCounters c = queue.counters();
    const std::uint64_t qn = queue_wait_count.load(), pn = pipeline_count.load();
    // Microsecond totals become a millisecond average: 900000 us over 300 frames gives 3.0. This
    // method does not reset the totals or the maxima, unlike the freeze and decoder figures.
    const double queue_avg = qn == 0 ? 0.0 : static_cast<double>(queue_wait_total_us.load()) / qn / 1000.0;
    const double queue_max = queue_wait_max_us.load() / 1000.0;
    const double pipe_avg = pn == 0 ? 0.0 : static_cast<double>(pipeline_total_us.load()) / pn / 1000.0;
    const double pipe_max = pipeline_max_us.load() / 1000.0;
    const DecoderStats ds = decoder ? decoder->stats() : DecoderStats{};
    std::uint64_t overwrites = 0;
    {
        // The lock is held just long enough to copy the counter, so formatting and writing the
        // line do not hold up the frame handoff.
        std::lock_guard<std::mutex> lock(handoff_mutex);
        overwrites = mailbox_overwrites;
    }
    spdlog::info(
        "Launcher: pipeline decoded={} no_output={} not_shown={} presented={} queue(depth={} enqueued={} "
        "overflow_drops={} withheld={} stale={} key_evictions={}) mailbox_overwrites={} slot_timeouts={} "
        "queue_ms(avg={:.1f} max={:.1f} n={}) pipeline_ms(avg={:.1f} max={:.1f} n={}) decoder(not_fed={} corrupt={} "
        "errors={}) freezes(n={} total={} ms max={} ms)",
        pipeline_decoded.load(), pipeline_no_output.load(), pipeline_not_shown.load(), pipeline_presented.load(),
        queue.depth(), c.enqueued, c.overflow_drops, c.withheld, c.stale, c.key_evictions, overwrites,
        pipeline_slot_timeouts.load(), queue_avg, queue_max, qn, pipe_avg, pipe_max, pn,
        ds.not_fed - decoder_baseline.not_fed, ds.corrupt - decoder_baseline.corrupt,
        ds.errors - decoder_baseline.errors, freeze_count, freeze_total_us / 1000, freeze_max_us / 1000);
    decoder_baseline = ds;
    // A freeze is added when it ends, so one that spans two lines appears in full in the later
    // one.
    freeze_count = freeze_total_us = freeze_max_us = 0;
    if (depacketizer) {
        const FrameLossStats s = depacketizer->loss_stats();
        const std::string text = format_loss_delta(s, loss_10s_baseline);
        if (!text.empty()) spdlog::info("Launcher: loss 10s {}", text);
        loss_10s_baseline = s;
    }
}

// ---- statistics display ------------------------------------------------------------

std::uint64_t LauncherVideo::relayed_video_datagrams() const {
    // Returns 0 both when the relay stage is not set and when it returns false, so a caller cannot
    // tell a missing relay from an idle one.
    RelayFigures relay;
    if (launcher.stages.relay_figures && launcher.stages.relay_figures(relay)) return relay.video_datagrams;
    return 0;
}

void LauncherVideo::publish_hud_snapshot(std::uint64_t now) {
    Launcher& l = launcher;
    if (last_publish_us != 0 && now - last_publish_us < 100000) return;
    last_publish_us = now;
    const std::uint64_t now_ms = now / 1000;
    HudSnapshot s;
    {
        // Starts from the previous snapshot because decode_rate_fps and loss_1s_pct are refreshed
        // about once per second and have to keep their values in between. The lock is released
        // during the calculations and taken again to store the result.
        std::lock_guard<std::mutex> lock(hud_mutex);
        s = hud;
    }
    RelayFigures relay;
    const bool has_relay = l.stages.relay_figures && l.stages.relay_figures(relay);
    relay.media_via_relay = has_relay && relay.media_via_relay;
    const std::uint64_t direct_count = direct_video_datagrams.load();
    const std::uint64_t relay_count = has_relay ? relay.video_datagrams : 0;
    // The path is judged by which counter has grown since the last snapshot, not by connection
    // state. If both grew, both flags are set and the label says direct; if neither did, the label
    // is a dash and the round-trip time is -1.
    const bool direct = direct_count > prev_direct_video_datagrams;
    const bool relayed = relay_count > prev_relayed_video_datagrams;
    prev_direct_video_datagrams = direct_count;
    prev_relayed_video_datagrams = relay_count;
    s.direct_media = direct;
    s.relay_media = relayed;
    if (direct) {
        s.path_label = "Direct P2P";
        s.media_rtt_ms = rounded_rtt_ms(receiver ? receiver->media_rtt_ms() : 0.0);
    } else if (relayed) {
        s.path_label = has_relay && !relay.label.empty() ? relay.label : "TURN relay";
        s.media_rtt_ms = has_relay ? rounded_rtt_ms(relay.rtt_ms) : -1;
    } else {
        s.path_label = "—";
        s.media_rtt_ms = -1;
    }
    const auto reporter = l.stats_reporter_;
    s.control_rtt_ms = reporter ? rounded_rtt_ms(reporter->current().rtt_ms) : -1;
    s.input_via_relay = relay.media_via_relay;
    s.video_width = l.params_.width;
    s.video_height = l.params_.height;
    s.video_fps = l.params_.fps;
    const std::int32_t rate = l.current_bitrate_kbps_.load(std::memory_order_acquire);
    s.rate_kbps = rate < 0 ? 0 : static_cast<std::uint32_t>(rate);
    const DecodeQueueCounters qc = queue.counters();
    s.dropped_frames = qc.stale + qc.overflow_drops;

    const std::uint64_t d = s.dropped_frames + pipeline_not_shown.load();
    {
        std::lock_guard<std::mutex> lock(stats_mutex);
        // Turns the running drop total into an increase for the current window. A total that falls
        // adds nothing and simply becomes the new reference.
        if (d > prev_dropped) window_current.dropped += d - prev_dropped;
    }
    prev_dropped = d;
    {
        std::lock_guard<std::mutex> lock(stats_mutex);
        if (!window_started) {
            window_started = true;
            window_start_ms = now_ms;
        } else if (now_ms - window_start_ms >= 1000) {
            window_previous = window_current;
            window_current = StatsWindow{};
            window_start_ms += 1000;
            if (now_ms - window_start_ms >= 1000) window_start_ms = now_ms;
        }
        const StatsWindow& a = window_current;
        const StatsWindow& b = window_previous;
        const std::uint64_t handed = a.handed + b.handed, latency = a.latency_us + b.latency_us;
        const std::uint64_t expected = a.packets_expected + b.packets_expected;
        const std::uint64_t received = a.packets_received + b.packets_received;
        const std::uint64_t dropped = a.dropped + b.dropped, gaps = a.frame_gaps + b.frame_gaps;
        s.queue_delay_ms = handed == 0 ? 0.0f : static_cast<float>(static_cast<double>(latency) / handed / 1000.0);
        // Received can exceed expected, for instance through duplicates, and then the loss is 0
        // instead of a wrapped number. 2000 expected and 1990 received give 0.5 percent.
        s.net_loss_pct = expected > 0 && received < expected
                             ? static_cast<float>(static_cast<double>(expected - received) * 100.0 / expected)
                             : 0.0f;
        s.jitter_drop_pct = dropped + handed != 0
                                ? static_cast<float>(static_cast<double>(dropped) * 100.0 / (dropped + handed))
                                : 0.0f;
        // Despite its name this covers the two windows, not the whole session.
        s.dropped_total = gaps + dropped;
    }

    const std::uint64_t decoded = pipeline_decoded.load();
    if (fps_window_us == 0) {
        fps_window_us = now;
        fps_window_decoded = decoded;
    } else if (now - fps_window_us >= 1000000) {
        // Divides by the real elapsed time because a pass rarely lands exactly on the second: 63
        // frames in 1050 ms give 60.0.
        const std::uint64_t ms = (now - fps_window_us) / 1000;
        const std::uint64_t n = decoded - fps_window_decoded;
        s.decode_rate_fps = n == 0 || ms == 0 ? 0.0f : static_cast<float>(static_cast<double>(n) * 1000.0 / ms);
        fps_window_us = now;
        fps_window_decoded = decoded;
        // The exchange reads and clears in one step, so packets counted meanwhile go to the next
        // interval. It also makes this the consumer of both totals: another reader that clears
        // them would split the figures. The two exchanges are separate, so r may slightly exceed
        // e, which yields 0.
        const std::uint64_t e = l.packets_expected_total_.exchange(0);
        const std::uint64_t r = l.packets_received_total_.exchange(0);
        s.loss_1s_pct = e > 0 && r < e ? static_cast<float>(static_cast<double>(e - r) * 100.0 / e) : 0.0f;
    }

    const std::uint64_t p = pipeline_presented.load();
    if (!display_ref_set) {
        display_ref_set = true;
        display_ref_presented = p;
        display_ref_ms = now_ms;
        s.recovering = false;
        s.recovering_s = 0;
    } else if (p == display_ref_presented) {
        const std::uint64_t stalled = now_ms - display_ref_ms;
        // Uses the same 3 s limit as the run loop but its own reference. With p == 0 no picture
        // has been shown yet, so a slow start is not displayed as recovering, although the
        // watchdog does count that time.
        if (stalled < 3000 || p == 0) {
            s.recovering = false;
            s.recovering_s = 0;
        } else {
            s.recovering = true;
            s.recovering_s = static_cast<float>(stalled / 1000.0);
        }
    } else {
        display_ref_presented = p;
        display_ref_ms = now_ms;
        s.recovering = false;
        s.recovering_s = 0;
    }
    s.audio_on = l.audio_counters().running.load(std::memory_order_acquire);
    s.audio_muted = l.muted();

    std::lock_guard<std::mutex> lock(hud_mutex);
    hud = s;
}

// ---- statistics lines ------------------------------------------------------------------

void LauncherVideo::log_session_stats(std::uint64_t now) {
    Launcher& l = launcher;
    // The first call just starts both timers, so the first session line comes after a full second
    // and not with a near-zero interval.
    if (last_stats_line_us == 0) {
        last_stats_line_us = now;
        last_turn_line_us = now;
        return;
    }
    RelayFigures relay;
    const bool has_relay = l.stages.relay_figures && l.stages.relay_figures(relay);
    if (now - last_stats_line_us >= 1000000) {
        const double s = static_cast<double>(now - last_stats_line_us) / 1000000.0;
        last_stats_line_us = now;
        const std::uint64_t direct = receiver ? receiver->packets() : 0;
        const std::uint64_t relayed = has_relay ? relay.media_packets : 0;
        const std::uint64_t presented = pipeline_presented.load();
        SessionStatsFigures f;
        // These are plain packet counts for the interval, while presented_fps below is divided by
        // the elapsed seconds: 66 pictures in 1.1 s give 60.0.
        f.direct_delta = direct - stats_prev_direct_packets;
        f.relay_delta = relayed - stats_prev_relay_packets;
        const std::uint64_t presented_delta = presented - stats_prev_presented;
        stats_prev_direct_packets = direct;
        stats_prev_relay_packets = relayed;
        stats_prev_presented = presented;
        const auto reporter = l.stats_reporter_;
        if (reporter) {
            const ClientStats cs = reporter->current();
            f.loss_pct = cs.packet_loss_pct;
            f.decoded_fps = cs.decoded_fps;
            f.jitter_ms = cs.jitter_ms;
            f.control_rtt_ms = cs.rtt_ms;
        }
        f.presented_fps = s > 0 ? presented_delta / s : 0.0;
        f.media_rtt_ms = receiver ? receiver->media_rtt_ms() : 0.0;
        if (depacketizer) {
            f.lost_since_keyframe = depacketizer->lost_since_keyframe.load();
            f.withheld = depacketizer->withheld.load();
            f.repaired = depacketizer->repaired.load();
        }
        f.idr_requests = keyframe_request_total();
        f.decode_queue = queue.depth();
        f.bitrate_kbps = l.current_bitrate_kbps_.load(std::memory_order_acquire);
        spdlog::info("{}", session_stats_line(f));
    }
    // Has its own timer, which moves only when a line is written. If a relay appears after more
    // than 10 s without one, its first line follows at once.
    if (has_relay && now - last_turn_line_us > 9999999) {
        last_turn_line_us = now;
        // The values are matched by position, so their order has to follow TurnStatsFigures;
        // log_session_summary builds the same list and must change with it.
        TurnStatsFigures t{relay.active,          relay.failed,     relay.relay,      relay.peer,
                           relay.label,           relay.rtt_ms,     relay.media_packets, relay.media_bytes,
                           relay.input_datagrams, relay.refreshes,  relay.lifetime_s, relay.media_via_relay};
        spdlog::info("{}", turn_stats_line(t));
    }
}

void LauncherVideo::log_session_summary() {
    // Prints totals instead of differences and changes no baseline, so calling it does not disturb
    // the periodic lines.
    Launcher& l = launcher;
    RelayFigures relay;
    const bool has_relay = l.stages.relay_figures && l.stages.relay_figures(relay);
    SessionSummaryFigures f;
    f.end_reason = l.end_reason();
    f.decoded = pipeline_decoded.load();
    f.no_output = pipeline_no_output.load();
    f.presented = pipeline_presented.load();
    const DecodeQueueCounters c = queue.counters();
    // Uses the same sum as dropped_frames in the display snapshot; withheld frames and key
    // evictions are left out.
    f.queue_drops = c.overflow_drops + c.stale;
    if (depacketizer) {
        f.lost_since_keyframe = depacketizer->lost_since_keyframe.load();
        f.withheld = depacketizer->withheld.load();
        f.repaired = depacketizer->repaired.load();
    }
    f.idr_requests = keyframe_request_total();
    f.direct_packets = receiver ? receiver->packets() : 0;
    f.relay_packets = has_relay ? relay.media_packets : 0;
    // Relaxed order is enough because the counters are just printed and no other data is read on
    // the strength of them.
    f.audio_packets = l.audio_counters().datagrams.load(std::memory_order_relaxed);
    f.audio_decrypt_failures = l.audio_counters().decrypt_failures.load(std::memory_order_relaxed);
    spdlog::info("{}", session_summary_line(f));
    if (has_relay) {
        TurnStatsFigures t{relay.active,          relay.failed,    relay.relay,      relay.peer,
                           relay.label,           relay.rtt_ms,    relay.media_packets, relay.media_bytes,
                           relay.input_datagrams, relay.refreshes, relay.lifetime_s, relay.media_via_relay};
        spdlog::info("{}", turn_summary_line(t));
    }
    // The stage receives a bare array, so its size of five is an agreement with the code that
    // fills it. The order passes straight into InputPathCounts, and another path would need a
    // change in both places.
    std::uint64_t counts[5] = {0, 0, 0, 0, 0};
    if (l.stages.input_path_counts && l.stages.input_path_counts(counts)) {
        spdlog::info("{}", input_summary_line(InputPathCounts{counts[0], counts[1], counts[2], counts[3], counts[4]}));
    }
}

}  // namespace tw
