/*
 * Checks the probing of UdpReceiver with real UDP sockets on loopback, against a simulated agent
 * or a bare socket that can send chosen bytes. The tests judge by what the other side received, by
 * the peer_state snapshot and by exact log text, so rewording a log line breaks them. Cases that
 * need an exact number of rounds put a manual clock under the receiver; the others run in real
 * time and accept a range. The cadence table at the start needs no socket, since it calls the
 * timer decision directly.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sim/agent/media_peer.h"
#include "testing/media_test_support.h"
#include "testing/udp_receiver_test_support.h"
#include "transport/udp_receiver.h"

namespace tw {
namespace {

using testing::eventually;
using testing::IoThreads;
using testing::LogCapture;
using testing::manual_pause;
using testing::PlainUdp;

// The bytes count up from seed * 7, modulo 256: seed 3 gives 21, 22 and so on up to 52.
// Neighbouring bytes differ, so a token copied from the wrong offset would not match.
std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 7 + i);
    return k;
}

// Builds the expected frame by hand, independent of the receiver's own code: four magic bytes,
// then the first eight bytes of the token, which must have at least that many.
std::vector<std::uint8_t> frame(const char* magic, const std::uint8_t* token) {
    std::vector<std::uint8_t> f(12);
    std::memcpy(f.data(), magic, 4);
    std::memcpy(f.data() + 4, token, 8);
    return f;
}

TEST(ProbeTimerStep, CadenceTable) {
    // The states are filled by position, so reordering the fields of ProbeTimerState would
    // silently change the rows. Together they fix the precedence: recent media, then a running
    // burst with no answer, then early spraying, then the plain interval. The limits are
    // exclusive: a 2000 ms burst runs at 1999 and is cleared at 2000, and spraying counts at 5999
    // but not at 6000. A burst that media or an answer overrides is not cleared.
    const struct {
        const char* name;
        ProbeTimerState s;
        int delay;
        bool clear;
    } rows[] = {
        {"plain keepalive at the interval", {false, true, false, 0, 2000, 20, false, 100, 50}, 50, false},
        {"media flowing: once a second", {true, true, false, 0, 2000, 20, false, 100, 50}, 1000, false},
        {"media flowing beats a burst and spraying", {true, false, true, 10, 2000, 20, true, 100, 500}, 1000, false},
        {"burst running", {false, false, true, 1999, 2000, 20, false, 100, 500}, 20, false},
        {"burst ran out, not spraying", {false, false, true, 2000, 2000, 20, false, 100, 500}, 500, true},
        {"burst ran out while spraying early", {false, false, true, 2500, 2000, 20, true, 5999, 500}, 20, true},
        {"burst ran out while spraying late", {false, false, true, 2500, 2000, 20, true, 6000, 500}, 500, true},
        {"burst set but the peer answered", {false, true, true, 10, 2000, 20, false, 100, 500}, 500, false},
        {"spraying in the first 6 s", {false, false, false, 0, 2000, 20, true, 5999, 500}, 20, false},
        {"spraying after 6 s", {false, false, false, 0, 2000, 20, true, 6000, 500}, 500, false},
    };
    for (const auto& r : rows) {
        const auto step = next_probe_timer_step(r.s);
        EXPECT_EQ(step.delay_ms, r.delay) << r.name;
        EXPECT_EQ(step.clear_burst, r.clear) << r.name;
    }
}

// The receiver and the simulated agent share one key, so each accepts the other's frames. io is
// declared first and therefore outlives both of them.
class DirectProbe : public ::testing::Test {
protected:
    void open_receiver() {
        // Port 0 lets the system pick a free port, so tests do not collide; local_port() tells
        // which one it was.
        rx = UdpReceiver::open(io.io, 0);
        ASSERT_NE(rx, nullptr);
        rx->set_probe_token(key.data(), key.size());
    }
    // With echo off the agent still counts what it receives, which lets a test see the probes
    // without the path being proved.
    void start_peer(bool echo, bool other_port = false, int delay_ms = 0) {
        sim::MediaPeerOptions o;
        o.key = key;
        o.echo_probes = echo;
        o.echo_from_other_port = other_port;
        o.echo_delay_ms = delay_ms;
        ASSERT_TRUE(peer.start(o));
    }
    void TearDown() override {
        // The order matters: stop the receiver, join the threads so that no handler is still
        // running, and only then destroy the object those handlers point to. rx is null if opening
        // failed.
        if (rx) rx->stop();
        io.join();
        rx.reset();
    }
    IoThreads io{2};
    std::array<std::uint8_t, 32> key = key_of(3);
    std::unique_ptr<UdpReceiver> rx;
    sim::MediaPeer peer;
};

TEST_F(DirectProbe, SucceedsOnTheAgentsEcho) {
    LogCapture logs;
    open_receiver();
    start_peer(true);
    // Starts at -1 so that the check for at least 0 shows the probe wrote it.
    std::int64_t elapsed = -1;
    ASSERT_TRUE(rx->direct_probe("127.0.0.1", peer.port(), elapsed));
    EXPECT_GE(elapsed, 0);
    EXPECT_LT(elapsed, 1200);
    const auto st = rx->peer_state();
    EXPECT_TRUE(st.peer_answered);
    EXPECT_FALSE(st.observed_mapping);
    EXPECT_EQ(st.peer.port(), peer.port());
    EXPECT_TRUE(rx->direct_path_recent());
    // The 12 bytes are the four of the magic plus eight of the token. There is one target because
    // no NAT profile was set and the peer is on loopback.
    EXPECT_EQ(logs->count_at(spdlog::level::info, "UdpReceiver: direct probe -> 127.0.0.1:" +
                                                      std::to_string(peer.port()) + " (1 targets, 12B, budget 1200 ms)"),
              1);
    EXPECT_EQ(logs->count_at(spdlog::level::info, "UdpReceiver: direct path answered in "), 1);
    // Three low-TTL punches and the first round reached the agent.
    EXPECT_TRUE(peer.wait_count("TWP1", 4, std::chrono::milliseconds(2000)));
}

// With the manual clock, time moves in the pauses of the probe loop, so the number of rounds is
// exact and does not depend on the speed of the machine.
TEST_F(DirectProbe, SilentAgentTimesOutAtTheBoundWithTheRoundCadence) {
    LogCapture logs;
    clock::ManualClock clock(10'000'000);
    clock::ManualClockScope scope(clock);
    open_receiver();
    start_peer(false);
    rx->set_pause_hook(manual_pause(clock));
    std::int64_t elapsed = -1;
    EXPECT_FALSE(rx->direct_probe("127.0.0.1", peer.port(), elapsed));
    // The loop pauses 2 ms at a time, so 600 pauses land exactly on the bound.
    EXPECT_EQ(elapsed, 1200);
    EXPECT_EQ(logs->count_at(spdlog::level::warn, "UdpReceiver: direct probe timed out after 1200 ms (127.0.0.1:" +
                                                      std::to_string(peer.port()) + ")"),
              1);
    // 3 punches, round 0, then a round at 20 ms and every 40 ms up to 1180 ms: 30 rounds.
    ASSERT_TRUE(peer.wait_count("TWP1", 34, std::chrono::milliseconds(3000)));
    // A real wait, so that a surplus probe would have time to arrive before the exact count is
    // taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.count("TWP1"), 34u);
    EXPECT_FALSE(rx->direct_path_recent());
    EXPECT_FALSE(rx->peer_state().peer_answered);
}

TEST_F(DirectProbe, MediaFromThePeerAddressAlsoProvesThePathAndIsConsumed) {
    open_receiver();
    start_peer(false);
    peer.set_client("127.0.0.1", rx->local_port());
    sim::MediaFields f;
    // Sent before the probe starts, so it waits in the socket's queue and the probe loop finds it.
    // Echoes are off, which leaves media as the one thing that can make the probe succeed.
    ASSERT_TRUE(peer.send_media(f, std::vector<std::uint8_t>(10, 1)));
    std::int64_t elapsed = -1;
    ASSERT_TRUE(rx->direct_probe("127.0.0.1", peer.port(), elapsed));
    EXPECT_NE(rx->peer_state().last_peer_media_us, 0u);
    std::atomic<int> media{0};
    rx->set_media_sink([&](const std::uint8_t*, std::size_t, const UdpReceiver::Endpoint&) { ++media; });
    // The receive loop starts only now, after the probe has taken the datagram off the queue.
    rx->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(media.load(), 0) << "what the probe read never reaches the sink";
    EXPECT_FALSE(rx->direct_path_recent()) << "media are no echo";
}

TEST_F(DirectProbe, ACheckIsAnsweredButDoesNotEndTheProbe) {
    clock::ManualClock clock(10'000'000);
    clock::ManualClockScope scope(clock);
    open_receiver();
    start_peer(false);
    rx->set_pause_hook(manual_pause(clock));
    // Queued ahead of the probe, which then reads it, answers it and still runs to its time limit
    // because no echo follows.
    ASSERT_TRUE(peer.send_check("127.0.0.1", rx->local_port()));
    std::int64_t elapsed = -1;
    EXPECT_FALSE(rx->direct_probe("127.0.0.1", peer.port(), elapsed));
    EXPECT_TRUE(peer.wait_count("TWK1", 1, std::chrono::milliseconds(2000))) << "the check was answered";
    // The answered flag and the recent path differ here: a check sets the first, while the second
    // needs an echo.
    EXPECT_TRUE(rx->peer_state().peer_answered);
    EXPECT_FALSE(rx->direct_path_recent());
}

TEST_F(DirectProbe, FollowsAnEchoFromAnotherMappingAndKeepsItOverThePublishedPort) {
    LogCapture logs;
    open_receiver();
    start_peer(true, /*other_port=*/true);
    std::int64_t elapsed = -1;
    ASSERT_TRUE(rx->direct_probe("127.0.0.1", peer.port(), elapsed));
    auto st = rx->peer_state();
    EXPECT_EQ(st.peer.port(), peer.other_port());
    EXPECT_TRUE(st.observed_mapping);
    EXPECT_TRUE(rx->direct_path_recent());
    EXPECT_EQ(logs->count_at(spdlog::level::info, "UdpReceiver: the agent's echo arrived from 127.0.0.1:" +
                                                      std::to_string(peer.other_port()) +
                                                      " - probes and direct input now use that mapping"),
              1);
    // The published endpoint again: the observed mapping stays.
    ASSERT_TRUE(rx->set_peer("127.0.0.1", peer.port()));
    st = rx->peer_state();
    EXPECT_EQ(st.peer.port(), peer.other_port());
    EXPECT_TRUE(rx->direct_path_recent());
    EXPECT_EQ(logs->count_at(spdlog::level::info, "UdpReceiver: keeping the observed mapping 127.0.0.1:" +
                                                      std::to_string(peer.other_port()) + " over the published port " +
                                                      std::to_string(peer.port())),
              1);
    // A new published address replaces it and forgets the answer.
    ASSERT_TRUE(rx->set_peer("127.0.0.2", peer.port()));
    st = rx->peer_state();
    EXPECT_EQ(st.peer.address().to_string(), "127.0.0.2");
    EXPECT_FALSE(st.observed_mapping);
    EXPECT_FALSE(st.peer_answered);
    EXPECT_FALSE(rx->direct_path_recent());
}

TEST_F(DirectProbe, RepliesMovePeersOnlyWithTheToken) {
    LogCapture logs;
    open_receiver();
    start_peer(true);
    ASSERT_TRUE(rx->set_peer("127.0.0.1", peer.port()));
    rx->start();
    PlainUdp stranger;
    auto wrong = frame("TWP1", key.data());
    // Flips the first token byte, just behind the four magic bytes. The magic stays right, so the
    // token alone causes the rejection.
    wrong[4] ^= 0xFF;
    stranger.send("127.0.0.1", rx->local_port(), wrong);
    // The runt count shows that the datagram was handled. Without this wait the port check below
    // could pass before it was even read.
    ASSERT_TRUE(eventually([&] { return rx->runts() == 1; }));
    EXPECT_EQ(rx->peer_state().peer.port(), peer.port());
    // With the token the reply is the agent's from another mapping: the peer moves.
    stranger.send("127.0.0.1", rx->local_port(), frame("TWK1", key.data()));
    ASSERT_TRUE(eventually([&] { return rx->peer_state().peer.port() == stranger.port; }));
    EXPECT_TRUE(rx->peer_state().observed_mapping);
    EXPECT_FALSE(rx->direct_path_recent()) << "a check from a new mapping is no echo";
    // Such a move answers with a probe to the new peer.
    auto got = stranger.recv(2000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, frame("TWP1", key.data()));
}

TEST_F(DirectProbe, ProbeLoopKeepsThePathAliveAtItsCadenceAndTimesEchoesWhenMediaFlow) {
    LogCapture logs;
    open_receiver();
    // The 30 ms delay gives the echoes a known round trip, which the RTT limits at the end rely
    // on.
    start_peer(true, false, /*delay_ms=*/30);
    rx->set_media_sink([](const std::uint8_t*, std::size_t, const UdpReceiver::Endpoint&) {});
    rx->start();
    rx->start_probe_loop("127.0.0.1", peer.port(), 50);
    EXPECT_EQ(logs->count("UdpReceiver: starting Wave1 probe loop -> 127.0.0.1:" + std::to_string(peer.port()) +
                          " (1 target(s))"),
              1);
    ASSERT_TRUE(eventually([&] { return rx->direct_path_recent(); }));
    const std::size_t before = peer.count("TWP1");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::size_t in_a_second = peer.count("TWP1") - before;
    // A 50 ms interval means about 20 probes a second. The wide range allows for a loaded machine.
    EXPECT_GE(in_a_second, 10u) << "a 50 ms keepalive";
    EXPECT_LE(in_a_second, 30u);
    EXPECT_EQ(logs->count("first media RTT sample"), 0) << "probes 50 ms apart are never alone in flight";

    // Media from the agent: probing slows to once a second, and those probes are timed.
    std::atomic<bool> streaming{true};
    // Media every 20 ms keep the peer's media recent for as long as the thread runs.
    std::thread media([&] {
        sim::MediaFields f;
        while (streaming) {
            peer.send_media(f, {1, 2, 3});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Lets the switch to the slow rate pass before counting. The 2100 ms that follow then hold
    // about two probes, with one either way allowed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::size_t slow_before = peer.count("TWP1");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const std::size_t slow = peer.count("TWP1") - slow_before;
    streaming = false;
    // Joined before the next ASSERT, which may leave the test early; destroying a thread that is
    // still joinable would end the process.
    media.join();
    EXPECT_GE(slow, 1u);
    EXPECT_LE(slow, 3u);
    ASSERT_TRUE(eventually([&] { return rx->media_rtt_ms() > 0.0f; }, 30000));
    // Set a little below the agent's 30 ms delay to leave room for timing error. The upper limit
    // is loose because a busy machine adds to the round trip.
    EXPECT_GE(rx->media_rtt_ms(), 25.0f);
    EXPECT_LT(rx->media_rtt_ms(), 500.0f);
    EXPECT_EQ(logs->count("UdpReceiver: first media RTT sample"), 1);
    EXPECT_TRUE(rx->direct_path_recent());
}

TEST_F(DirectProbe, BurstProbesEvery20MsWhileNobodyAnswers) {
    LogCapture logs;
    open_receiver();
    // The agent must stay silent, since an answered peer gets the normal interval even while a
    // burst is set.
    start_peer(false);
    rx->start();
    rx->start_probe_loop("127.0.0.1", peer.port(), 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t before = peer.count("TWP1");
    rx->burst_probe();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const std::size_t burst = peer.count("TWP1") - before;
    // About 24 are expected in 400 ms, and half of that is enough to pass. At the loop's own 500
    // ms interval there would be one at most.
    EXPECT_GE(burst, 10u) << "4 + one every 20 ms";
    EXPECT_TRUE(rx->peer_state().burst);
    EXPECT_EQ(logs->count_at(spdlog::level::info,
                             "UdpReceiver: burst probing triggered (duration=2000 ms, interval=20 ms)"),
              1);
}

TEST_F(DirectProbe, RetargetStartsOrMovesTheLoop) {
    LogCapture logs;
    open_receiver();
    start_peer(true);
    rx->start();
    // No loop runs yet, so this call takes the start path and sets the default interval of 500 ms.
    rx->retarget_probe("127.0.0.1", peer.port());
    auto st = rx->peer_state();
    EXPECT_TRUE(st.probe_loop_active);
    EXPECT_EQ(st.probe_interval_ms, 500);
    EXPECT_EQ(logs->count("UdpReceiver: starting Wave1 probe loop"), 1);
    ASSERT_TRUE(eventually([&] { return rx->peer_state().peer_answered; }));
    // An echo still queued from the old agent would count as the agent's new
    // mapping and move the peer back. Once the old agent is stopped all its
    // echoes wait in our socket's queue; a runt sent behind them is counted
    // only after every one of them was handled (one receive at a time, in order).
    peer.stop();
    // Read before the marker is sent, so that the wait below cannot miss its count.
    const std::uint64_t runts_before = rx->runts();
    PlainUdp marker;
    ASSERT_TRUE(marker.send("127.0.0.1", rx->local_port(), {0x00}));
    ASSERT_TRUE(eventually([&] { return rx->runts() > runts_before; }, 30000))
        << "the receiver did not reach a datagram sent behind the old agent's echoes within 20 s";

    // This socket does not reply, so peer_answered stays false after the move.
    PlainUdp second;
    rx->retarget_probe("127.0.0.2", second.port);
    st = rx->peer_state();
    EXPECT_EQ(st.peer.address().to_string(), "127.0.0.2");
    EXPECT_FALSE(st.peer_answered);
    EXPECT_EQ(logs->count("UdpReceiver: starting Wave1 probe loop"), 1) << "a running loop keeps its timer";
    EXPECT_EQ(logs->count_at(spdlog::level::info, "UdpReceiver: hole-punch probe retargeted -> 127.0.0.2:" +
                                                      std::to_string(second.port)),
              1);

    // The .invalid domain is reserved and does not resolve, so the failure does not depend on the
    // network.
    rx->retarget_probe("no-such-agent.invalid", 5000);
    EXPECT_EQ(rx->peer_state().peer.address().to_string(), "127.0.0.2") << "an unresolvable target changes nothing";
    EXPECT_EQ(logs->count_at(spdlog::level::warn, "UdpReceiver: probe resolve failed for no-such-agent.invalid:5000 - "),
              1);
}

TEST(ProbeToken, ShortTokenGivesAMagicOnlyProbe) {
    LogCapture logs;
    // This context is not run by any thread, so the probe has to leave directly from the call to
    // probe_round.
    asio::io_context io;
    auto rx = UdpReceiver::open(io, 0);
    ASSERT_NE(rx, nullptr);
    // One byte short of the eight that a token needs. The null pointer further down takes the same
    // branch, hence two warnings.
    const std::uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    rx->set_probe_token(seven, sizeof seven);
    EXPECT_EQ(rx->probe_frame_length(), 4u);
    rx->set_probe_token(nullptr, 0);
    EXPECT_EQ(logs->count_at(spdlog::level::warn, "UdpReceiver: probe token missing/short — using magic-only probe"), 2);
    PlainUdp agent;
    ASSERT_TRUE(rx->set_peer("127.0.0.1", agent.port));
    rx->probe_round(0);
    auto got = agent.recv(1000);
    ASSERT_TRUE(got.has_value());
    // Compares the whole datagram, so stray token bytes behind the magic would fail the test.
    EXPECT_EQ(*got, (std::vector<std::uint8_t>{'T', 'W', 'P', '1'}));
}

}  // namespace
}  // namespace tw
