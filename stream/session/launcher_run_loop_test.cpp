// The run loop's pieces on a Launcher without a connection, driven by a manual
// clock: keyframe recovery rhythms, freeze reports, the statistics display's
// refresh and the once-a-second statistics line.
#include <gtest/gtest.h>

#include "common/hud_snapshot.h"
#include "platform/clock/clock.h"
#include "session/launcher.h"
#include "session/launcher_video.h"
#include "testing/log_capture_for_test.h"

namespace tw {
namespace {

// Drives the video run loop's recovery, freeze, display and statistics steps by hand, one call at
// a time, and checks the times, counters and log lines they leave. SetUp installs the video
// pipeline first, because the tests reach those steps through the pointer that video() returns
// afterwards. No packets flow: the tests store straight into the counters and timestamps that the
// steps read, then move time. Recovery and freeze tests advance the manual clock, while the
// display and statistics tests leave it standing and pass their own time in microseconds.
class RunLoopParts : public ::testing::Test {
protected:
    void SetUp() override {
        launcher.install_video_pipeline();
        v = launcher.video();
        v->decryption = make_decryption();
        // The depacketizer is built on a reference to the decryption object, so the decryption has
        // to be in place first.
        v->depacketizer = std::make_unique<Depacketizer>(*v->decryption);
        // Stands in for the media path and records when it was asked, in ms since the start.
        // Control requests have no such hook here; run_recovery finds them by watching their
        // counter.
        launcher.stages.media_keyframe_request = [this] { media_sent.push_back(clock.now() / 1000 - start_ms); };
    }

    // Turns of the recovery every 10 ms for `ms`; returns the control request times (ms from the start).
    std::vector<std::uint64_t> run_recovery(std::uint64_t ms) {
        std::vector<std::uint64_t> control;
        std::uint64_t seen = v->control_requests.load();
        // The end is included and the clock moves after each turn. run_recovery(100) therefore
        // makes 11 turns, at 0 to 100, and leaves the clock at 110, where a following run begins.
        for (std::uint64_t t = 0; t <= ms; t += 10) {
            v->keyframe_recovery();
            // Two control requests within one turn would show up as a single time, since only a
            // change of the counter is seen.
            if (v->control_requests.load() != seen) {
                seen = v->control_requests.load();
                control.push_back(clock.now() / 1000 - start_ms);
            }
            clock.advance_ms(10);
        }
        return control;
    }

    // The clock counts in microseconds, so 100'000'000 here is the same moment as the 100'000 in
    // start_ms.
    clock::ManualClock clock{100'000'000};
    clock::ManualClockScope scope{clock};
    std::uint64_t start_ms = 100'000;
    test::LogCapture logs;
    // Declared after the clock, its scope and the log capture. Members are destroyed in reverse
    // order, so those three outlive the Launcher's own shutdown.
    Launcher launcher;
    LauncherVideo* v = nullptr;
    std::vector<std::uint64_t> media_sent;
};

TEST_F(RunLoopParts, GateOpenRequestsEvery500MsOnTheMediaPathAnd1500MsOnTheControlPath) {
    // The start's initial request was just sent on the control path.
    v->last_control_request_ms.store(start_ms);
    Depacketizer& dp = *v->depacketizer;
    // Puts the recovery into an episode by hand. The gate counts as open because completed (5) is
    // above completed_at_last_loss (3).
    dp.awaiting_keyframe.store(true);
    dp.lost.store(2);
    dp.completed_at_last_loss.store(3);
    dp.completed.store(5);  // a whole frame completed after the loss
    const auto control = run_recovery(3000);
    EXPECT_EQ(media_sent, (std::vector<std::uint64_t>{0, 500, 1000, 1500, 2000, 2500, 3000}));
    // The control path counts from the request stored at the start, so its first one is due at
    // 1500. The media path has no earlier request and sends at once.
    EXPECT_EQ(control, (std::vector<std::uint64_t>{1500, 3000}));
    // One per turn that sent anything, whichever paths it used.
    EXPECT_EQ(dp.idr_requests.load(), 7u);
    // The first control request brings the line: by 1500 ms the media path has sent at 0, 500,
    // 1000 and 1500, hence media 4.
    EXPECT_EQ(logs.count("Launcher: waiting for IDR — request #1 (media 4, forced 0) (2 lost, 0 withheld, last complete "
                         "frame 0)"),
              1);
    EXPECT_EQ(logs.count("Launcher: IDR deadline"), 0);
    // The video no longer waits: the episode ends and nothing more is sent.
    dp.awaiting_keyframe.store(false);
    run_recovery(2000);
    EXPECT_EQ(media_sent.size(), 7u);
    EXPECT_FALSE(v->in_recovery);
}

TEST_F(RunLoopParts, GateClosedForcesOneRequestOnBothPathsEveryTwoSecondsAfterTheDeadline) {
    Depacketizer& dp = *v->depacketizer;
    dp.awaiting_keyframe.store(true);
    dp.lost.store(1);
    dp.completed_at_last_loss.store(4);
    // Equal to completed_at_last_loss, which keeps the gate closed. Without the gate the usual 500
    // ms rhythm would show up in media_sent.
    dp.completed.store(4);  // no whole frame since the loss
    const auto control = run_recovery(4500);
    // A run of 4500 ms has room for the deadlines at 2000 and 4000 but not for a third one at
    // 6000.
    EXPECT_EQ(media_sent, (std::vector<std::uint64_t>{2000, 4000}));
    EXPECT_EQ(control, (std::vector<std::uint64_t>{2000, 4000}));
    EXPECT_EQ(v->forced_requests, 2u);
    EXPECT_EQ(logs.count("Launcher: IDR deadline — forcing a request on both paths (gate closed: no whole frame since "
                         "the loss)"),
              2);
    EXPECT_EQ(logs.count("Launcher: waiting for IDR — request #2 (media 2, forced 2)"), 1);
}

TEST_F(RunLoopParts, GateClosedOpensEarlyAfter180MoreLosses) {
    Depacketizer& dp = *v->depacketizer;
    dp.awaiting_keyframe.store(true);
    dp.lost.store(1);
    run_recovery(100);
    EXPECT_TRUE(media_sent.empty());
    // From 1 to 181 is exactly 180 more losses, the smallest step this test expects to open the
    // gate.
    dp.lost.store(181);
    run_recovery(10);
    // The first run ended with the clock at 110, so the request goes out on the very next turn,
    // far ahead of the 2000 ms deadline.
    EXPECT_EQ(media_sent, (std::vector<std::uint64_t>{110}));
}

TEST_F(RunLoopParts, FreezeFromLossToDecodedKeyframeWithItsCause) {
    Depacketizer& dp = *v->depacketizer;
    // Not armed before the first keyframe was decoded: no freeze measured.
    v->report_recovery(true, false);
    EXPECT_FALSE(v->in_freeze);
    v->keyframe_decoded_us.store(clock.now());
    // A decoded keyframe time together with a turn that isn't waiting arms the measurement. The
    // next waiting turn then starts a freeze.
    v->report_recovery(false, false);
    EXPECT_TRUE(v->freeze_armed);
    clock.advance_ms(10);
    v->report_recovery(true, false);
    ASSERT_TRUE(v->in_freeze);
    EXPECT_EQ(v->freeze_cause, "unattributed");
    clock.advance_ms(300);
    // The freeze began 300 ms earlier and decoding follows 100 ms later. That gives the 300 + 100
    // = 400 ms of the line below.
    v->keyframe_complete_us.store(clock.now());
    v->last_keyframe_id.store(77);
    v->last_keyframe_bytes.store(40 * 1024);
    clock.advance_ms(100);
    v->keyframe_decoded_us.store(clock.now());
    v->report_recovery(false, false);
    EXPECT_FALSE(v->in_freeze);
    EXPECT_EQ(logs.count("Launcher: recovery #1 - picture frozen 400 ms: loss -> keyframe complete 300 ms, -> decoded "
                         "100 ms; keyframe frame 77 40 KB; 0 media + 0 control request(s); cause: unattributed"),
              1);
    // A freeze with the decode queue's bound in its cause.
    clock.advance_ms(10);
    // The second argument says that the decode queue hit its bound. The cause text then begins
    // with a separator instead of reading unattributed.
    v->report_recovery(true, true);
    EXPECT_EQ(v->freeze_cause, " | decode queue bound");
    (void)dp;
}

TEST_F(RunLoopParts, FreezeLinesAreThinnedAfterFifty) {
    struct Case {
        std::uint64_t number;
        // Number 51 is silent at 400 ms but logged at 1000 ms, number 60 is logged even at 10 ms,
        // and number 50 still falls under the unthinned first fifty.
        std::uint64_t ms;
        bool logged;
    } cases[] = {{51, 400, false}, {51, 1000, true}, {60, 10, true}, {50, 10, true}};
    for (const auto& c : cases) {
        v->freeze_armed = true;
        v->in_freeze = false;
        // One below the wanted number, because starting the freeze counts it up. The state is set
        // by hand to avoid playing through fifty freezes.
        v->recovery_number = c.number - 1;
        clock.advance_ms(10);
        v->report_recovery(true, false);
        clock.advance_ms(c.ms);
        v->keyframe_decoded_us.store(clock.now());
        const std::string line = "Launcher: recovery #" + std::to_string(c.number) + " - picture frozen " +
                                 std::to_string(c.ms) + " ms";
        // The log keeps growing across the cases, so only the difference made by ending this
        // freeze counts.
        const std::size_t before = logs.count(line);
        v->report_recovery(false, false);
        EXPECT_EQ(logs.count(line) - before, c.logged ? 1u : 0u) << c.number << " " << c.ms;
    }
}

TEST_F(RunLoopParts, StatisticsDisplayPathsAndRoundTrips) {
    RelayFigures relay;
    bool has_relay = false;
    // Captures the local figures by reference, so the steps below change what the relay reports
    // without installing the stage again.
    launcher.stages.relay_figures = [&](RelayFigures& out) {
        out = relay;
        return has_relay;
    };
    std::uint64_t now = clock.now();
    v->publish_hud_snapshot(now);
    HudSnapshot s = launcher.hud_snapshot();
    EXPECT_EQ(s.path_label, "—");
    EXPECT_EQ(s.media_rtt_ms, -1);
    EXPECT_FALSE(s.direct_media);
    EXPECT_FALSE(s.relay_media);
    EXPECT_EQ(s.decode_rate_fps, 0.0f);

    // Within 100 ms nothing is refreshed.
    v->direct_video_datagrams.fetch_add(3);
    // One microsecond short of the 100 ms refresh, so the three new datagrams must not show yet.
    v->publish_hud_snapshot(now + 99999);
    EXPECT_EQ(launcher.hud_snapshot().path_label, "—");

    // Relay only, without a label, round trip 0.4 ms.
    has_relay = true;
    relay.video_datagrams = 5;
    relay.rtt_ms = 0.4;
    now += 100000;
    // Marks the three datagrams from above as already seen. Otherwise they would count as direct
    // traffic in this interval and hide the relay path.
    v->prev_direct_video_datagrams = v->direct_video_datagrams.load();
    v->publish_hud_snapshot(now);
    s = launcher.hud_snapshot();
    EXPECT_EQ(s.path_label, "TURN relay");
    // The round trip is rounded to whole milliseconds: 0.4 becomes 0 here and 0.9 becomes 1
    // further down, which cutting off would not give.
    EXPECT_EQ(s.media_rtt_ms, 0);
    EXPECT_TRUE(s.relay_media);
    EXPECT_FALSE(s.direct_media);

    // Both in the same 100 ms: direct wins, the relay flag stays.
    relay.video_datagrams = 9;
    relay.rtt_ms = 0.9;
    relay.label = "relay-eu";
    v->direct_video_datagrams.fetch_add(1);
    now += 100000;
    v->publish_hud_snapshot(now);
    s = launcher.hud_snapshot();
    EXPECT_EQ(s.path_label, "Direct P2P");
    EXPECT_EQ(s.media_rtt_ms, -1) << "no video socket: no direct round trip";
    EXPECT_TRUE(s.relay_media);
    EXPECT_TRUE(s.direct_media);

    // The relay count goes from 9 to 12 while the direct count stands still, so the path changes
    // back and shows the relay's own label.
    relay.video_datagrams = 12;
    now += 100000;
    v->publish_hud_snapshot(now);
    s = launcher.hud_snapshot();
    EXPECT_EQ(s.path_label, "relay-eu");
    EXPECT_EQ(s.media_rtt_ms, 1);
    launcher.shutdown();
    EXPECT_EQ(logs.count("Launcher: TURN summary - relay=- (relay-eu) peer=- rtt=0.9ms media=0 pkts"), 1u);
    // The stage refers to locals of this test, while the Launcher lives on until the fixture is
    // destroyed.
    launcher.stages.relay_figures = nullptr;
}

TEST_F(RunLoopParts, StatisticsDisplayRatesDropsAndFreeze) {
    // A negative bitrate must come out as 0, not wrap round to a huge unsigned rate.
    launcher.set_current_bitrate_kbps(-5);
    std::uint64_t now = clock.now();
    v->pipeline_presented.store(1);
    v->publish_hud_snapshot(now);
    EXPECT_EQ(launcher.hud_snapshot().rate_kbps, 0u);
    // One second: 60 pictures decoded, 1000 packets expected and 990 received.
    v->pipeline_decoded.fetch_add(60);
    v->depacketizer->packets_expected.fetch_add(1000);
    v->depacketizer->packets_received.fetch_add(990);
    std::uint64_t e = 0, r = 0;
    launcher.take_video_packet_counts(e, r);
    EXPECT_EQ(e, 1000u);
    EXPECT_EQ(r, 990u);
    {
        // The window's figures belong under stats_mutex, so even a test takes it to write them.
        std::lock_guard<std::mutex> lock(v->stats_mutex);
        v->window_current.handed = 57;
        v->window_current.latency_us = 57 * 4000;
        v->window_current.frame_gaps = 2;
    }
    v->pipeline_not_shown.store(3);
    now += 1000000;
    v->publish_hud_snapshot(now);
    HudSnapshot s = launcher.hud_snapshot();
    EXPECT_FLOAT_EQ(s.decode_rate_fps, 60.0f);
    EXPECT_FLOAT_EQ(s.loss_1s_pct, 1.0f);
    EXPECT_FLOAT_EQ(s.net_loss_pct, 1.0f);
    // 3 pictures not shown out of 60 make 5 %. The delay is the average of 57 * 4000 us over 57
    // pictures, 4 ms, and the total of 5 is 3 not shown plus 2 gaps.
    EXPECT_FLOAT_EQ(s.jitter_drop_pct, 5.0f);
    EXPECT_FLOAT_EQ(s.queue_delay_ms, 4.0f);
    EXPECT_EQ(s.dropped_total, 5u);
    EXPECT_FALSE(s.recovering);
    // Late packets counted: more received than expected is no loss.
    v->depacketizer->packets_expected.fetch_add(1000);
    v->depacketizer->packets_received.fetch_add(1010);
    launcher.take_video_packet_counts(e, r);
    now += 1000000;
    v->publish_hud_snapshot(now);
    // Ten more received than expected must be held at zero; an unsigned difference would wrap.
    EXPECT_FLOAT_EQ(launcher.hud_snapshot().loss_1s_pct, 0.0f);
    // No new picture: 2.9 s is not a freeze, 3.0 s is.
    now += 900000;  // the picture count last changed 2 s ago
    v->publish_hud_snapshot(now);
    EXPECT_FALSE(launcher.hud_snapshot().recovering);
    now += 100000;
    v->publish_hud_snapshot(now);
    s = launcher.hud_snapshot();
    EXPECT_TRUE(s.recovering);
    EXPECT_FLOAT_EQ(s.recovering_s, 3.0f);
    // A change of the presented count is what ends the freeze, at the next refresh.
    v->pipeline_presented.store(2);
    now += 100000;
    v->publish_hud_snapshot(now);
    EXPECT_FALSE(launcher.hud_snapshot().recovering);
}

TEST_F(RunLoopParts, SessionStatsLineOncePerSecond) {
    std::uint64_t now = clock.now();
    v->log_session_stats(now);
    EXPECT_EQ(logs.count("Session stats:"), 0u) << "the first call only starts the clock";
    v->log_session_stats(now + 999999);
    EXPECT_EQ(logs.count("Session stats:"), 0u);
    v->pipeline_presented.store(30);
    launcher.set_current_bitrate_kbps(15000);
    // Exactly one second after the first call. The 30 pictures presented since then give the 30.0
    // fps of the line.
    v->log_session_stats(now + 1000000);
    ASSERT_EQ(logs.count("Session stats:"), 1u);
    EXPECT_EQ(logs.matching("Session stats:")[0],
              "Session stats: loss=0.00% decoded=0.0 fps, presented=30.0 fps, jitter=0.0 ms, media_rtt=0 ms, "
              "control_rtt=0 ms, video pkts direct=+0 relay=+0 (path=none), lost=0 withheld=0 repaired=0, idr=0, "
              "decode_queue=0, bitrate=15000 kbps");
    // No TURN worker: no TURN line even after ten seconds.
    v->log_session_stats(now + 11000000);
    EXPECT_EQ(logs.count("TURN stats:"), 0u);
}

}  // namespace
}  // namespace tw
