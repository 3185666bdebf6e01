/*
 * Pins the exact texts of the statistics lines, so a changed label, order or precision fails a
 * string comparison. Neighbouring fields get different numbers, which helps to expose swapped
 * arguments. The last test leaves the lines and checks the empty values and the rounding of the
 * HUD snapshot.
 */
#include "session/session_stats_lines.h"

#include <gtest/gtest.h>

#include "common/hud_snapshot.h"

namespace tw {
namespace {

// The five counters set here are the ones left out of the report check, so even together they give
// an empty text.
TEST(FormatLossDelta, EmptyWhenOnlyQualifyingCountersMoved) {
    FrameLossStats a, b;
    EXPECT_EQ(format_loss_delta(a, b), "");
    a.fec_enough = 4;
    a.fec_none = 2;
    a.fec_short = 1;
    a.key = 3;
    a.solve_failed = 1;
    EXPECT_EQ(format_loss_delta(a, b), "");
}

TEST(FormatLossDelta, AllNineteenDifferencesInOrder) {
    FrameLossStats before, now;
    std::uint64_t* fields[] = {&now.lost_reorder, &now.superseded, &now.idle,      &now.lifetime,   &now.evicted,
                               &now.key,          &now.fec_none,   &now.fec_short, &now.fec_enough, &now.solves,
                               &now.solve_failed, &now.stale_data, &now.stale_fec, &now.late_lt25,  &now.late_lt50,
                               &now.late_lt100,   &now.late_lt250, &now.late_lt500, &now.late_ge500};
    // A start above zero shows that the earlier snapshot is really subtracted: the first counter
    // goes from 100 to 101 and must print 1, not 101.
    for (int i = 0; i < 19; ++i) *fields[i] = 100 + i;
    // Copies the values only; `fields` still points into `now`, so the additions below leave
    // `before` at the start values.
    before = now;
    // Steps of 1 to 19 make each difference unique, so two swapped counters change the text.
    for (int i = 0; i < 19; ++i) *fields[i] += i + 1;
    EXPECT_EQ(format_loss_delta(now, before),
              "lost reorder=1 superseded=2 idle=3 lifetime=4 evicted=5 (key 6) | fec none=7 short=8 enough=9 solves=10 "
              "failed=11 | stale data=12 fec=13 | late-after-loss <25:14 <50:15 <100:16 <250:17 <500:18 >=500:19");
    // Each reportable counter alone makes a text.
    for (int i : {0, 1, 2, 3, 4, 9, 11, 12, 13, 18}) {
        // A fresh struct each round keeps exactly one counter at 1.
        FrameLossStats one;
        std::uint64_t* f[] = {&one.lost_reorder, &one.superseded, &one.idle,      &one.lifetime,   &one.evicted,
                              &one.key,          &one.fec_none,   &one.fec_short, &one.fec_enough, &one.solves,
                              &one.solve_failed, &one.stale_data, &one.stale_fec, &one.late_lt25,  &one.late_lt50,
                              &one.late_lt100,   &one.late_lt250, &one.late_lt500, &one.late_ge500};
        *f[i] = 1;
        EXPECT_FALSE(format_loss_delta(one, FrameLossStats{}).empty()) << i;
    }
}

TEST(SessionStatsLine, TextAndPath) {
    SessionStatsFigures f;
    f.loss_pct = 1.234f;
    f.decoded_fps = 59.94f;
    f.presented_fps = 60.0;
    // 2.25 is exact in binary, a tie that goes to the even digit, so the line shows 2.2 and not
    // 2.3. The other figures round to the nearest: 59.94 gives 59.9 and 20.6 gives 21.
    f.jitter_ms = 2.25f;
    f.media_rtt_ms = 12.4;
    f.control_rtt_ms = 20.6;
    f.direct_delta = 700;
    f.relay_delta = 5;
    f.lost_since_keyframe = 1;
    f.withheld = 2;
    f.repaired = 3;
    f.idr_requests = 4;
    f.decode_queue = 5;
    f.bitrate_kbps = 20000;
    EXPECT_EQ(session_stats_line(f),
              "Session stats: loss=1.23% decoded=59.9 fps, presented=60.0 fps, jitter=2.2 ms, media_rtt=12 ms, "
              "control_rtt=21 ms, video pkts direct=+700 relay=+5 (path=direct), lost=1 withheld=2 repaired=3, idr=4, "
              "decode_queue=5, bitrate=20000 kbps");
    // With no direct packets the 5 relayed ones decide the path; once these are zero too, it is
    // "none".
    f.direct_delta = 0;
    EXPECT_NE(session_stats_line(f).find("(path=relay)"), std::string::npos);
    f.relay_delta = 0;
    EXPECT_NE(session_stats_line(f).find("relay=+0 (path=none)"), std::string::npos);
}

// Reason 0 has no branch of its own and checks the default text; the other figures stay the same
// in each case.
TEST(SessionSummaryLine, EndReasons) {
    struct Case {
        std::int32_t reason;
        const char* text;
    } cases[] = {{0, "player/app"}, {1, "control channel closed"}, {2, "watchdog: no display"}};
    for (const auto& c : cases) {
        SessionSummaryFigures f;
        f.end_reason = c.reason;
        f.decoded = 10;
        f.no_output = 1;
        f.presented = 9;
        f.queue_drops = 2;
        f.lost_since_keyframe = 3;
        f.withheld = 4;
        f.repaired = 5;
        f.idr_requests = 6;
        f.direct_packets = 7;
        f.relay_packets = 8;
        f.audio_packets = 9;
        f.audio_decrypt_failures = 1;
        EXPECT_EQ(session_summary_line(f),
                  std::string("Launcher: session summary - end=") + c.text +
                      ", decoded=10 (no output 1), presented=9, decode-queue drops=2, frames lost since the last "
                      "keyframe=3, withheld=4, repaired=5, IDR requests=6, video packets direct=7 relay=8, audio "
                      "packets=9 (decrypt fails 1)");
    }
}

// The peer is not set, so both lines must show "-" for it, and the empty label falls back to "TURN
// relay". The 31.25 ms tie rounds to 31.2.
TEST(TurnLines, StatsAndSummary) {
    TurnStatsFigures t;
    t.active = true;
    t.relay = "198.51.100.7:3478";
    t.rtt_ms = 31.25;
    t.media_packets = 100;
    t.media_bytes = 120000;
    t.input_datagrams = 7;
    t.refreshes = 2;
    t.lifetime_s = 600;
    EXPECT_EQ(turn_stats_line(t),
              "TURN stats: active=true failed=false relay=198.51.100.7:3478 peer=- media=100 pkts / 120000 bytes, "
              "input=7 datagrams, refreshes=2, lifetime=600s, input_active=false");
    EXPECT_EQ(turn_summary_line(t),
              "Launcher: TURN summary - relay=198.51.100.7:3478 (TURN relay) peer=- rtt=31.2ms media=100 pkts / 120000 "
              "bytes, input=7 datagrams, refreshes=2");
    // Turns the remaining choices around at once: the label replaces the default, the cleared
    // relay becomes "-" and the failure adds its suffix.
    t.failed = true;
    t.label = "relay-eu";
    t.relay.clear();
    EXPECT_EQ(turn_summary_line(t),
              "Launcher: TURN summary - relay=- (relay-eu) peer=- rtt=31.2ms media=100 pkts / 120000 bytes, input=7 "
              "datagrams, refreshes=2 (setup failed)");
    // The values fill total, mux, dedicated, relay and failed in that order; 6 + 3 + 1 + 0 make up
    // the 10.
    EXPECT_EQ(input_summary_line(InputPathCounts{10, 6, 3, 1, 0}),
              "Launcher: input summary - 10 datagrams (mux=6 dedicated=3 relay=1 failed=0)");
}

// Here -1 stands for no reading. A small positive time such as 0.4 ms is still a reading and
// rounds to 0, while 0.0 and negative times give -1.
TEST(HudSnapshot, EmptySnapshotAndRounding) {
    HudSnapshot s;
    EXPECT_EQ(s.balance, -1);
    EXPECT_EQ(s.media_rtt_ms, -1);
    EXPECT_EQ(s.control_rtt_ms, -1);
    EXPECT_TRUE(s.path_label.empty());
    EXPECT_EQ(rounded_rtt_ms(0.4), 0);
    EXPECT_EQ(rounded_rtt_ms(0.9), 1);
    EXPECT_EQ(rounded_rtt_ms(0.0), -1);
    EXPECT_EQ(rounded_rtt_ms(-3.0), -1);
}

}  // namespace
}  // namespace tw
