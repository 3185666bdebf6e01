/*
 * Drives UdpReceiver's coordinated fallback against a simulated STUN server and media peer inside
 * a network namespace. The receiver asks STUN for the public port of four candidate sockets, hands
 * the usable ports to a callback, waits for the agent to probe one of them, confirms with TWP2 and
 * then takes that socket over as its media socket. Fallback wires up the parties, and the tests
 * judge the outcome from the packets the peer recorded, the captured log lines and the receiver's
 * local port. The namespace macro has to run before a Fallback is built, because its constructor
 * binds to the namespace addresses. Tests about time swap in a manual clock and a pause hook. The
 * last two cases drive the probe rounds by hand and check the early exits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <asio/post.hpp>
#include <set>

#include "sim/agent/media_peer.h"
#include "sim/stun/stun_sim.h"
#include "testing/media_test_support.h"
#include "testing/netns_test_support.h"
#include "testing/udp_receiver_test_support.h"
#include "transport/udp_receiver.h"

namespace tw {
namespace {

using testing::eventually;
using testing::IoThreads;
using testing::LogCapture;
using testing::manual_pause;

constexpr const char* kAgent = "11.0.0.1";   // the agent's published address
constexpr const char* kStun = "11.0.0.2";    // the STUN server
constexpr const char* kPublic = "11.0.0.3";  // our public address as STUN reports it
constexpr const char* kPublicB = "11.0.0.4";
// Goes first in a test, since the sockets opened later bind to these addresses.
#define TW_FALLBACK_NETNS() TW_RUN_IN_NETNS(kAgent, kStun, kPublic, kPublicB)

// Gives a repeatable key per seed: seed 4 yields 20, 21, 22 and so on up to 51. The cast keeps the
// low eight bits, so a large seed wraps instead of failing.
std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 5 + i);
    return k;
}

// What the advertisement callback received. The counter separates "not called" from "called with
// nothing", which the address and ports alone could not show; the other two fields keep the latest
// call only.
struct Advertised {
    int calls = 0;
    std::string address;
    std::vector<std::uint16_t> ports;
};

// The parties of one fallback run inside the namespace.
class Fallback {
public:
    // Starts STUN, then the agent, then the receiver, because the receiver needs the port STUN was
    // given. A failure anywhere ends up in ok, which a test has to assert before it touches rx.
    // With io_threads at 0 nothing runs the shared context.
    explicit Fallback(bool echo_confirmations = true, bool agent_other_port = false, int io_threads = 2)
        : io(io_threads) {
        sim::StunSimOptions so;
        so.bind_address = kStun;
        // A single server makes all STUN requests land on index 0, where the tests script the
        // answers and read the requests back.
        so.servers = 1;
        // Actual reports the real source port, so an advertised public port equals the candidate's
        // local port. The tests rely on that when they compare local_port() with the advertised
        // list. Only the address is replaced, a few lines down.
        so.mapping = sim::NatMapping::Actual;
        ok = stun.start(so);
        stun.set_reported_address(0, kPublic);
        sim::MediaPeerOptions po;
        po.bind_address = kAgent;
        po.key = key;
        po.echo_probes = false;  // the direct probe gets no answer
        po.echo_confirmations = echo_confirmations;
        po.echo_from_other_port = agent_other_port;
        // The short circuit leaves the peer unstarted once STUN has failed, and ok stays false.
        ok = ok && peer.start(po);
        rx = UdpReceiver::open(io.io, 0);
        ok = ok && rx != nullptr;
        if (rx) {
            // The same key as the peer's, otherwise token_ok would be false and the counting
            // helpers would skip the probes.
            rx->set_probe_token(key.data(), key.size());
            rx->set_stun_servers({{kStun, stun.port(0)}});
            // Saved now because adoption changes local_port(); the tests tell success from failure
            // by comparing the two.
            original_port = rx->local_port();
        }
    }
    // The receiver is stopped before the threads are joined, so its pending work does not hold the
    // context open. rx is null when opening failed.
    ~Fallback() {
        if (rx) rx->stop();
        io.join();
    }
    // The agent answers the advertisement by probing every advertised port.
    UdpReceiver::ProbeSourcesCallback agent_probes(bool send = true, bool accept = true) {
        // The two flags are independent. send=false with accept=true is an advertisement that went
        // out but brings no probe; both false is a frame that could not be sent. The lambda holds
        // this, so it must not outlive the Fallback.
        return [this, send, accept](const std::string& address, const std::vector<std::uint16_t>& ports) {
            ++adv.calls;
            adv.address = address;
            adv.ports = ports;
            if (send) peer.probe_sources(address, ports);
            return accept;
        };
    }
    // Distinct source ports only: repeated probes from one socket collapse into one entry. Use
    // seen_from for the number of packets. Packets with a bad token are left out of both.
    std::set<std::uint16_t> probe_sources_seen(const std::string& magic) const {
        std::set<std::uint16_t> from;
        for (const auto& s : peer.seen()) {
            if (s.magic == magic && s.token_ok) from.insert(s.from_port);
        }
        return from;
    }
    std::size_t seen_from(const std::string& magic, std::uint16_t port) const {
        std::size_t n = 0;
        for (const auto& s : peer.seen()) n += (s.magic == magic && s.token_ok && s.from_port == port) ? 1 : 0;
        return n;
    }
    // Same "address:port" form as the receiver's log lines, so it can be pasted into the expected
    // text.
    std::string published() const { return std::string(kAgent) + ":" + std::to_string(peer.port()); }

    bool ok = false;
    std::array<std::uint8_t, 32> key = key_of(4);
    // Declared ahead of rx, which is opened on its context. Members are destroyed in reverse
    // order, so the receiver goes first.
    IoThreads io;
    sim::StunSim stun;
    sim::MediaPeer peer;
    std::unique_ptr<UdpReceiver> rx;
    std::uint16_t original_port = 0;
    Advertised adv;
};

TEST(CoordinatedFallbackNetns, AdoptsTheSocketTheAgentProbedAfterAFailedDirectProbe) {
    TW_FALLBACK_NETNS();
    LogCapture logs;
    Fallback f;
    ASSERT_TRUE(f.ok);
    std::int64_t elapsed = 0;
    // The peer does not echo probes, so this has to fail; it sets up the situation in which the
    // fallback is used.
    ASSERT_FALSE(f.rx->direct_probe(kAgent, f.peer.port(), elapsed));
    ASSERT_TRUE(f.rx->coordinated_fallback(kAgent, f.peer.port(), f.agent_probes()));

    // Four candidates, each mapped to its own public port on our public address.
    EXPECT_EQ(f.adv.calls, 1);
    EXPECT_EQ(f.adv.address, kPublic);
    ASSERT_EQ(f.adv.ports.size(), 4u);
    // As a set it proves the four ports differ, and it serves below to check that the winner is
    // one of them.
    const std::set<std::uint16_t> advertised(f.adv.ports.begin(), f.adv.ports.end());
    EXPECT_EQ(advertised.size(), 4u);
    EXPECT_EQ(f.probe_sources_seen("TWP1").count(f.original_port), 1u);
    for (auto p : f.adv.ports) EXPECT_GE(f.seen_from("TWP1", p), 1u) << "every candidate probed the agent";

    // The winner is now the media socket, aimed at the agent's probing endpoint.
    const std::uint16_t winner = f.rx->local_port();
    EXPECT_NE(winner, f.original_port);
    EXPECT_EQ(advertised.count(winner), 1u);
    // The peer records packets on its own schedule, so the count may lag behind the return of the
    // fallback and is polled.
    EXPECT_TRUE(eventually([&] { return f.seen_from("TWP2", winner) >= 2; })) << "confirmations go out in pairs";
    // The peer state must describe an endpoint learned from a real agent packet: observed,
    // answered, and with no more guessing at predicted ports.
    const auto st = f.rx->peer_state();
    EXPECT_EQ(st.peer.address().to_string(), kAgent);
    EXPECT_EQ(st.peer.port(), f.peer.port());
    EXPECT_TRUE(st.observed_mapping);
    EXPECT_TRUE(st.peer_answered);
    EXPECT_FALSE(st.spray);
    EXPECT_TRUE(f.rx->direct_path_recent());
    const auto rtt = f.rx->rtt_tracker();
    EXPECT_TRUE(rtt.sent);
    EXPECT_FALSE(rtt.awaiting) << "a stray echo after adoption gives no sample";
    EXPECT_FALSE(rtt.alone);
    EXPECT_EQ(logs->count_at(spdlog::level::info, "UdpReceiver: coordinated fallback advertised 4 port(s) on 11.0.0.3 -> " +
                                                      f.published() + " (budget 1200 ms)"),
              1);
    // The expected text stops at "after " because the elapsed time differs from run to run;
    // matching part of the line is enough.
    EXPECT_EQ(logs->count_at(spdlog::level::info, "UdpReceiver: the agent probed " + f.published() + " on local port " +
                                                      std::to_string(winner) + " after "),
              1);
    EXPECT_EQ(logs->count_at(spdlog::level::info, "UdpReceiver: coordinated fallback adopted local port " +
                                                      std::to_string(winner) + " -> " + f.published() + " in "),
              1);

    // Media now flow to the adopted socket.
    std::atomic<int> media{0};
    // The sink runs on the I/O threads while the test polls, hence the atomic counter.
    f.rx->set_media_sink([&](const std::uint8_t*, std::size_t, const UdpReceiver::Endpoint&) { ++media; });
    // Starting the receive loop has to wait until the fallback is over, because the fallback is
    // skipped while that loop runs.
    f.rx->start();
    sim::MediaFields mf;
    ASSERT_TRUE(f.peer.send_media(mf, {1, 2, 3}));
    EXPECT_TRUE(eventually([&] { return media == 1; }));
    std::vector<std::uint8_t> input(56, 7);
    EXPECT_TRUE(f.rx->send_to_peer(input.data(), input.size()));
}

TEST(CoordinatedFallbackNetns, AdvertisementQueuedOnTheIdleSessionContextStillGoesOutAtOnce) {
    TW_FALLBACK_NETNS();
    // While the session connects no network thread runs its I/O context; the
    // control line with the probe sources waits there as a posted write.
    Fallback f(true, false, /*io_threads=*/0);
    ASSERT_TRUE(f.ok);
    int posted = 0;
    // Returns true although nothing has been sent yet. With no thread on the context, the probes
    // leave only if coordinated_fallback itself runs the posted work while it waits.
    auto queued = [&](const std::string& address, const std::vector<std::uint16_t>& ports) {
        ++posted;
        // Address and ports are copied into the handler, since it runs after the callback has
        // returned and its reference parameters are gone.
        asio::post(f.io.io, [&f, address, ports] { f.peer.probe_sources(address, ports); });
        return true;
    };
    ASSERT_TRUE(f.rx->coordinated_fallback(kAgent, f.peer.port(), queued));
    EXPECT_EQ(posted, 1);
    EXPECT_NE(f.rx->local_port(), f.original_port);
    // An io_context that has run out of work reports stopped() until restart() is called, and a
    // later run() would return at once.
    EXPECT_FALSE(f.io.io.stopped()) << "the session's context stays usable for its network threads";
}

TEST(CoordinatedFallbackNetns, AgentProbeFromAnotherPortBecomesTheAgentEndpoint) {
    TW_FALLBACK_NETNS();
    Fallback f(/*echo_confirmations=*/true, /*agent_other_port=*/true);
    ASSERT_TRUE(f.ok);
    ASSERT_TRUE(f.rx->coordinated_fallback(kAgent, f.peer.port(), f.agent_probes()));
    const auto st = f.rx->peer_state();
    // The source port of the agent's probe wins over the published port that was passed in.
    EXPECT_EQ(st.peer.port(), f.peer.other_port());
    EXPECT_TRUE(eventually([&] { return f.seen_from("TWP2", f.rx->local_port()) >= 2; }));
}

TEST(CoordinatedFallbackNetns, RefusedAdvertisementSendsTwoProbesFromTheMediaSocket) {
    TW_FALLBACK_NETNS();
    LogCapture logs;
    Fallback f;
    ASSERT_TRUE(f.ok);
    std::vector<int> pauses;
    // The hook records each pause and still sleeps for real, so the spacing of the packets stays
    // genuine.
    f.rx->set_pause_hook([&](int ms) {
        pauses.push_back(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });
    EXPECT_FALSE(f.rx->coordinated_fallback(kAgent, f.peer.port(), f.agent_probes(false, false)));
    EXPECT_EQ(f.adv.calls, 1);
    // Has to be an ASSERT: back() on an empty vector is undefined.
    ASSERT_FALSE(pauses.empty());
    EXPECT_EQ(pauses.back(), 30) << "the two probes go 30 ms apart";
    EXPECT_EQ(logs->count_at(spdlog::level::warn,
                             "UdpReceiver: coordinated fallback skipped - the probe sources frame could not be sent"),
              1);
    ASSERT_TRUE(eventually([&] { return f.seen_from("TWP1", f.original_port) == 2; }));
    EXPECT_EQ(f.rx->local_port(), f.original_port);
    // 4 + 1 = 5 sources. No direct probe was made in this test, so the media socket's two TWP1
    // packets come from the fallback itself.
    EXPECT_EQ(f.probe_sources_seen("TWP1").size(), 5u) << "four candidates and the media socket";
    EXPECT_EQ(f.probe_sources_seen("TWP2").size(), 0u);
}

TEST(CoordinatedFallbackNetns, NoAgentProbeWithinTheBudget) {
    TW_FALLBACK_NETNS();
    LogCapture logs;
    // The clock counts microseconds, so this starts at 100 seconds. Clock and scope are declared
    // ahead of the Fallback and therefore outlive the receiver that reads them.
    clock::ManualClock clock(100'000'000);
    clock::ManualClockScope scope(clock);
    Fallback f;
    ASSERT_TRUE(f.ok);
    f.rx->set_pause_hook(manual_pause(clock));
    // The advertisement is accepted but the agent stays quiet, so the failure comes from the
    // expired wait and not from the refusal path.
    EXPECT_FALSE(f.rx->coordinated_fallback(kAgent, f.peer.port(), f.agent_probes(false, true)));
    EXPECT_EQ(logs->count_at(spdlog::level::warn,
                             "UdpReceiver: coordinated fallback got no agent probe in 1200 ms - the exact endpoint stays"),
              1);
    ASSERT_TRUE(eventually([&] { return f.seen_from("TWP1", f.original_port) == 2; }));
    EXPECT_EQ(f.rx->local_port(), f.original_port);
    EXPECT_FALSE(f.rx->direct_path_recent());
}

TEST(CoordinatedFallbackNetns, NoConfirmationEchoKeepsTheSocket) {
    TW_FALLBACK_NETNS();
    LogCapture logs;
    clock::ManualClock clock(100'000'000);
    clock::ManualClockScope scope(clock);
    Fallback f(/*echo_confirmations=*/false);
    ASSERT_TRUE(f.ok);
    f.rx->set_pause_hook(manual_pause(clock));
    EXPECT_FALSE(f.rx->coordinated_fallback(kAgent, f.peer.port(), f.agent_probes()));
    const auto confirmers = f.probe_sources_seen("TWP2");
    // Exactly one candidate may send confirmations, which also makes the dereference of begin()
    // valid.
    ASSERT_EQ(confirmers.size(), 1u);
    const std::uint16_t winner = *confirmers.begin();
    EXPECT_EQ(logs->count_at(spdlog::level::warn, "UdpReceiver: coordinated fallback reached local port " +
                                                      std::to_string(winner) +
                                                      " but the agent never echoed the TWP2 confirmation in 1200 ms - "
                                                      "the exact endpoint stays"),
              1);
    // Two at once, then two more every 50 ms from 50 to 1150 ms.
    ASSERT_TRUE(eventually([&] { return f.seen_from("TWP2", winner) >= 48; }));
    // The rounds at 50, 100 up to 1150 ms are 23 pairs, and 23 * 2 plus the first pair makes 48.
    // The real sleep gives a surplus packet time to arrive, so the exact count below can catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(f.seen_from("TWP2", winner), 48u);
    ASSERT_TRUE(eventually([&] { return f.seen_from("TWP1", f.original_port) == 2; }));
    EXPECT_EQ(f.rx->local_port(), f.original_port);
    // Port 0 is the state before any peer was set: a failed fallback must not leave the probed
    // endpoint behind.
    EXPECT_EQ(f.rx->peer_state().peer.port(), 0) << "the peer stays as it was";
}

TEST(CoordinatedFallbackNetns, ConfirmationJustAfterTheBudgetIsStillTaken) {
    TW_FALLBACK_NETNS();
    clock::ManualClock clock(100'000'000);
    clock::ManualClockScope scope(clock);
    Fallback f(/*echo_confirmations=*/false);
    ASSERT_TRUE(f.ok);
    const std::uint64_t t0 = clock.now();
    bool sent = false;
    // Stands in for waiting: the manual clock moves by the requested pause, and the hook injects
    // the late echo once 1200'000 microseconds, the 1200 ms budget, have passed.
    f.rx->set_pause_hook([&](int ms) {
        clock.advance_ms(static_cast<std::uint64_t>(ms));
        if (!sent && clock.now() - t0 >= 1200'000) {
            // The agent's echo lands once the loop has given up waiting.
            const auto confirmers = f.probe_sources_seen("TWP2");
            if (!confirmers.empty()) {
                // A hand-made confirmation: 4 bytes of magic and the first 8 bytes of the key, 12
                // in all.
                std::vector<std::uint8_t> twp2(12);
                std::memcpy(twp2.data(), "TWP2", 4);
                std::memcpy(twp2.data() + 4, f.key.data(), 8);
                f.peer.send_to(kPublic, *confirmers.begin(), twp2);
                sent = true;
                // Real time for the datagram to reach the candidate's socket before the fallback
                // takes its last look.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        // The manual clock races ahead, so a short real sleep lets the peer and the I/O threads
        // handle packets between steps.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    EXPECT_TRUE(f.rx->coordinated_fallback(kAgent, f.peer.port(), f.agent_probes()));
    // Without this check a success by some other route would go unnoticed.
    EXPECT_TRUE(sent);
    EXPECT_NE(f.rx->local_port(), f.original_port);
}

TEST(CoordinatedFallbackNetns, StunAnswersDecideTheAdvertisedPorts) {
    TW_FALLBACK_NETNS();
    clock::ManualClock clock(100'000'000);
    clock::ManualClockScope scope(clock);
    using F = sim::StunFault;
    // A silent answer drops only its own candidate, while a single port of 0 discards the whole
    // set although three others are good. With two addresses the first answer decides: B, public,
    // B, public advertises candidates 0 and 2 on B.
    const struct {
        const char* name;
        std::vector<std::pair<F, std::string>> answers;  // per candidate, in socket order
        std::vector<int> advertised;                     // candidates whose ports are advertised
        std::string address;
    } rows[] = {
        {"two of four answer", {{F::None, ""}, {F::Silent, ""}, {F::None, ""}, {F::Silent, ""}}, {0, 2}, kPublic},
        {"two addresses: the first one's ports",
         {{F::None, kPublicB}, {F::None, kPublic}, {F::None, kPublicB}, {F::None, kPublic}}, {0, 2}, kPublicB},
        {"one answers", {{F::Silent, ""}, {F::Silent, ""}, {F::Silent, ""}, {F::None, ""}}, {3}, kPublic},
        {"a port of 0 is unusable", {{F::None, ""}, {F::ZeroPort, ""}, {F::None, ""}, {F::None, ""}}, {}, ""},
        {"a private address is unusable", {{F::None, "10.0.0.7"}, {F::None, "10.0.0.7"}, {F::None, "10.0.0.7"},
                                           {F::None, "10.0.0.7"}}, {}, ""},
        {"nobody answers", {{F::Silent, ""}, {F::Silent, ""}, {F::Silent, ""}, {F::Silent, ""}}, {}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Log and parties are fresh for each row, so the counts start at zero; only the manual
        // clock carries on across rows.
        LogCapture logs;
        Fallback f;
        ASSERT_TRUE(f.ok);
        f.rx->set_pause_hook(manual_pause(clock));
        // Queued before the call, because the server uses up one scripted answer per request.
        for (const auto& [fault, address] : row.answers) f.stun.push_scripted(0, fault, address);
        // False in all rows, since the callback refuses or is not reached. The refusal also avoids
        // waiting out the budget; the test is about what was advertised.
        EXPECT_FALSE(f.rx->coordinated_fallback(kAgent, f.peer.port(), f.agent_probes(false, false)));
        const auto reqs = f.stun.requests();
        // Silent servers are not asked again. An ASSERT, because the requests are indexed by
        // candidate below.
        ASSERT_EQ(reqs.size(), 4u) << "one request per candidate";
        if (row.advertised.empty()) {
            EXPECT_EQ(f.adv.calls, 0);
            EXPECT_EQ(logs->count_at(spdlog::level::warn, "UdpReceiver: coordinated fallback skipped - STUN gave no "
                                                          "usable public port on this network"),
                      1);
            continue;
        }
        ASSERT_EQ(f.adv.calls, 1);
        EXPECT_EQ(f.adv.address, row.address);
        std::vector<std::uint16_t> want;
        // The first row turns {0, 2} into the source ports of requests 0 and 2. Comparing vectors
        // also pins their order.
        for (int c : row.advertised) want.push_back(reqs[static_cast<std::size_t>(c)].from_port);
        EXPECT_EQ(f.adv.ports, want);
        // Every candidate, answered or not, opened its side towards the agent.
        ASSERT_TRUE(eventually([&] { return f.probe_sources_seen("TWP1").size() >= 5; }));
        // The five sources awaited above are these four and the media socket, so each candidate
        // has been seen by now; it must have sent one probe, not more.
        for (const auto& r : reqs) EXPECT_EQ(f.seen_from("TWP1", r.from_port), 1u);
    }
}

TEST(CoordinatedFallbackNetns, SameMappedPortTwiceIsUnusable) {
    TW_FALLBACK_NETNS();
    LogCapture logs;
    Fallback f;
    ASSERT_TRUE(f.ok);
    // An endpoint-independent NAT that maps every candidate to one public port cannot tell them apart.
    f.stun.stop();
    sim::StunSimOptions so;
    so.bind_address = kStun;
    so.servers = 1;
    so.mapping = sim::NatMapping::EndpointIndependent;
    so.public_address = kPublic;
    ASSERT_TRUE(f.stun.start(so));
    // The restarted server may sit on another port, so the list given by the constructor is
    // replaced.
    f.rx->set_stun_servers({{kStun, f.stun.port(0)}});
    EXPECT_FALSE(f.rx->coordinated_fallback(kAgent, f.peer.port(), f.agent_probes()));
    EXPECT_EQ(f.adv.calls, 0);
    EXPECT_EQ(logs->count("STUN gave no usable public port"), 1);
}

TEST(CoordinatedFallbackNetns, SprayingRoundsFollowThePredictedPorts) {
    TW_RUN_IN_NETNS(kAgent);
    // The timer is never run here: rounds are driven by hand.
    asio::io_context io;
    auto rx = UdpReceiver::open(io, 0);
    ASSERT_NE(rx, nullptr);
    const auto key = key_of(8);
    rx->set_probe_token(key.data(), key.size());
    // A sequential NAT with step 1 around 40000, from which the receiver predicts the ports to try
    // next to the exact one.
    NatProfile agent;
    agent.kind = static_cast<std::uint8_t>(NatKind::PdmSeq);
    agent.delta = 1;
    agent.base = 40000;
    rx->set_peer_nat_profile(agent);
    ASSERT_TRUE(rx->set_peer(kAgent, 40000));
    const auto predicted = rx->peer_state().predicted_ports;
    // The exact port at index 0 and 56 guesses, which the later rounds take seven at a time.
    ASSERT_EQ(predicted.size(), 57u);
    // One listener per predicted port, so each packet can be counted by the port it was aimed at.
    std::map<std::uint16_t, std::unique_ptr<testing::PlainUdp>> listeners;
    for (auto p : predicted) {
        listeners[p] = std::make_unique<testing::PlainUdp>(kAgent, p);
        ASSERT_TRUE(listeners[p]->bound) << p;
    }
    // Waits briefly for packets in flight, then empties the listeners, so a call reports only what
    // came since the previous one. Ports without packets are left out, which lets the maps be
    // compared as a whole.
    auto take = [&] {
        std::map<std::uint16_t, int> got;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (auto& [p, l] : listeners) {
            const int n = l->drain();
            if (n) got[p] = n;
        }
        return got;
    };

    rx->start_probe_loop(kAgent, 40000, 50);
    EXPECT_TRUE(rx->peer_state().spray);
    auto got = take();
    // The low-TTL punch: twice over every predicted port; round 0 adds one to the first.
    ASSERT_EQ(got.size(), 57u);
    for (auto p : predicted) EXPECT_EQ(got[p], p == 40000 ? 3 : 2) << p;

    // 349 is just below the point where predicted ports join in: only the exact port is probed. At
    // 350 the first seven guesses are added, at 400 the next seven.
    rx->probe_round(349);
    EXPECT_EQ(take(), (std::map<std::uint16_t, int>{{40000, 1}}));
    rx->probe_round(350);
    std::map<std::uint16_t, int> want{{40000, 1}};
    for (int i = 1; i <= 7; ++i) want[predicted[i]] = 1;
    EXPECT_EQ(take(), want);
    rx->probe_round(400);
    want = {{40000, 1}};
    for (int i = 8; i <= 14; ++i) want[predicted[i]] = 1;
    EXPECT_EQ(take(), want);
    // By 6000 the guesses have stopped again and the exact port alone goes on.
    rx->probe_round(6000);
    EXPECT_EQ(take(), (std::map<std::uint16_t, int>{{40000, 1}}));

    // An echo from the peer ends the spraying.
    rx->on_peer_reply(UdpReceiver::Endpoint(asio::ip::make_address_v4(kAgent), 40000), UdpReceiver::ReplyKind::Echo);
    EXPECT_FALSE(rx->peer_state().spray);
    EXPECT_EQ(rx->peer_state().predicted_ports.size(), 1u);
    // The same argument that reached seven extra ports before now reaches only the exact one, so
    // the echo is what switched the spraying off.
    rx->probe_round(400);
    EXPECT_EQ(take(), (std::map<std::uint16_t, int>{{40000, 1}}));
    rx->stop();
    io.stop();
}

TEST(CoordinatedFallback, PreconditionsAndEarlyExits) {
    asio::io_context io;
    const auto key = key_of(9);
    // Returns true, so a false result cannot be blamed on a refused advertisement.
    auto cb = [](const std::string&, const std::vector<std::uint16_t>&) { return true; };
    // One early exit: what to change on a prepared receiver, the host to pass, and the level and
    // text of the line expected. A null setup changes nothing.
    struct Row {
        const char* name;
        std::function<void(UdpReceiver&)> setup;
        std::string host;
        spdlog::level::level_enum level;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"receive loop running", [](UdpReceiver& r) { r.start(); }, "11.0.0.1", spdlog::level::debug,
         "UdpReceiver: coordinated fallback skipped - the async receive loop is already running"},
        {"not a public literal", nullptr, "127.0.0.1", spdlog::level::info,
         "UdpReceiver: coordinated fallback skipped - 127.0.0.1 is not a public IPv4 literal"},
        {"a host name", nullptr, "agent.example", spdlog::level::info,
         "UdpReceiver: coordinated fallback skipped - agent.example is not a public IPv4 literal"},
        {"no probe token", [](UdpReceiver& r) { r.set_probe_token(nullptr, 0); }, "11.0.0.1", spdlog::level::warn,
         "UdpReceiver: coordinated fallback skipped - the probe token is not set"},
        {"peer elsewhere", [](UdpReceiver& r) { r.set_peer("11.0.0.9", 5000); }, "11.0.0.1", spdlog::level::info,
         "UdpReceiver: coordinated fallback skipped - the peer target is 11.0.0.9:5000, not the published 11.0.0.1:5000"},
        {"a literal with leading zeros is read by value", [](UdpReceiver& r) { r.set_peer("11.0.0.9", 5000); },
         "011.0.0.1", spdlog::level::info,
         "UdpReceiver: coordinated fallback skipped - the peer target is 11.0.0.9:5000, not the published 011.0.0.1:5000"},
        {"no STUN server", [](UdpReceiver& r) { r.set_stun_servers({}); }, "11.0.0.1", spdlog::level::warn,
         "UdpReceiver: coordinated fallback skipped - no STUN server is configured (call stun_nat_profile first)"},
        {"STUN name does not resolve", [](UdpReceiver& r) { r.set_stun_servers({{"no-such-stun.invalid", 3478}}); },
         "11.0.0.1", spdlog::level::warn,
         "UdpReceiver: coordinated fallback skipped - the STUN server no-such-stun.invalid could not be resolved"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture logs;
        auto rx = UdpReceiver::open(io, 0);
        ASSERT_NE(rx, nullptr);
        // Token and STUN server are filled in first and the row's setup runs afterwards, so that
        // it can take them away again.
        rx->set_probe_token(key.data(), key.size());
        rx->set_stun_servers({{"127.0.0.1", 3478}});
        if (row.setup) row.setup(*rx);
        const auto port = rx->local_port();
        EXPECT_FALSE(rx->coordinated_fallback(row.host, 5000, cb));
        EXPECT_EQ(logs->count_at(row.level, row.line), 1);
        EXPECT_EQ(logs->count("UdpReceiver: coordinated fallback"), 1) << "one line, nothing more";
        EXPECT_EQ(rx->local_port(), port);
        rx->stop();
    }
    LogCapture logs;
    auto rx = UdpReceiver::open(io, 0);
    rx->set_probe_token(key.data(), key.size());
    // No STUN server is set here, which would log a warning if reached. Silence therefore shows
    // that a null callback, a missing host and port 0 are checked earlier.
    EXPECT_FALSE(rx->coordinated_fallback("11.0.0.1", 5000, nullptr));
    EXPECT_FALSE(rx->coordinated_fallback("", 5000, cb));
    EXPECT_FALSE(rx->coordinated_fallback("11.0.0.1", 0, cb));
    EXPECT_EQ(logs->count("coordinated fallback"), 0) << "these end silently";
    io.stop();
}

}  // namespace
}  // namespace tw
