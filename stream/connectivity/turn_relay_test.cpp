// The TURN worker against the service simulator and our TURN server: set-up
// failures, the relayed path with an agent allocation on the same server
// (probes, media, input), late candidates, forged datagrams, stop and detach,
// and the worker's rules as plain functions.
#include "connectivity/turn_relay.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/session_workers.h"
#include "sim/service/service_sim.h"
#include "sim/stun/turn_sim.h"
#include "testing/log_capture_for_test.h"
#include "testing/turn_test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tw::test::UdpPeer;
using tw::test::wait_for;

// Ages count back from a fixed now. The rows with exactly 1 s for relayed and exactly 2 s for
// direct media pin down that both limits are inclusive.
TEST(TurnRelayRules, MediaViaRelay) {
    const std::uint64_t now = 100'000'000;
    const struct {
        bool active, learned;
        std::uint64_t relayed_age_us, direct_age_us;  // 0: none
        bool expected;
    } cases[] = {
        {true, true, 500'000, 0, true},          {true, true, 1'200'000, 0, false},
        {true, true, 500'000, 1'500'000, false}, {true, true, 500'000, 2'500'000, true},
        {true, false, 500'000, 0, false},        {false, true, 500'000, 0, false},
        {true, true, 0, 0, false},               {true, true, 1'000'000, 0, true},
        {true, true, 500'000, 2'000'000, false},
    };
    for (const auto& c : cases) {
        // An age of 0 must be passed on as time 0, since now - 0 would mean a datagram that
        // arrived this instant.
        const std::uint64_t relayed = c.relayed_age_us ? now - c.relayed_age_us : 0;
        const std::uint64_t direct = c.direct_age_us ? now - c.direct_age_us : 0;
        EXPECT_EQ(tw::TurnRelay::media_via_relay_at(c.active, c.learned, relayed, direct, now), c.expected)
            << c.relayed_age_us << "/" << c.direct_age_us;
    }
    // Times from the future count as no time at all for the relay, and as not recent for the direct path.
    EXPECT_FALSE(tw::TurnRelay::media_via_relay_at(true, true, now + 5, 0, now));
    EXPECT_TRUE(tw::TurnRelay::media_via_relay_at(true, true, now - 5, now + 5, now));
}

TEST(TurnRelayRules, RefreshScheduleProbeAndTargets) {
    const struct {
        std::uint32_t lifetime;
        std::uint64_t ms;
    } refresh[] = {{600, 300000}, {40, 30000}, {61, 30000}, {0, 30000}, {3600, 1800000}};
    // 61 / 2 is 30 in whole seconds, so 61 lands on the same 30 s floor as 40 and 0.
    for (const auto& c : refresh) EXPECT_EQ(tw::TurnRelay::refresh_interval_ms(c.lifetime), c.ms) << c.lifetime;

    // Seven bytes are too few for a token, so only the mark remains; of nine bytes the ninth is
    // left out.
    EXPECT_EQ(tw::TurnRelay::relay_probe(Bytes(7, 1)), (Bytes{'T', 'W', 'P', '1'}));
    EXPECT_EQ(tw::TurnRelay::relay_probe({1, 2, 3, 4, 5, 6, 7, 8, 9}), (Bytes{'T', 'W', 'P', '1', 1, 2, 3, 4, 5, 6, 7, 8}));

    // In the last row the peer is on the relay server's IP but has no port. It cannot be a relayed
    // target, so the direct rule applies and gives the input port 5003.
    const struct {
        const char* peer;
        std::uint16_t peer_port;
        const char* relayed;
        const char* fallback;
        std::uint16_t input;
        const char* host;
        std::uint16_t port;
        bool relayed_target;
    } targets[] = {
        {"10.0.0.2", 4000, "10.0.0.2", "", 5003, "10.0.0.2", 4000, true},
        {"10.0.0.3", 4000, "10.0.0.2", "", 5003, "10.0.0.3", 5003, false},
        {"", 4000, "10.0.0.2", "10.0.0.9", 5003, "10.0.0.9", 5003, false},
        {"", 4000, "10.0.0.2", "", 5003, "", 0, false},
        {"10.0.0.3", 4000, "10.0.0.2", "", 0, "", 0, false},
        {"10.0.0.2", 0, "10.0.0.2", "", 5003, "10.0.0.2", 5003, false},
    };
    for (const auto& t : targets) {
        const tw::InputTarget got = tw::choose_input_target(t.peer, t.peer_port, t.relayed, t.fallback, t.input);
        EXPECT_EQ(got.host, t.host) << t.peer;
        EXPECT_EQ(got.port, t.port) << t.peer;
        EXPECT_EQ(got.relayed, t.relayed_target) << t.peer;
    }
    EXPECT_EQ(tw::endpoint_text("", 5), "-");
    EXPECT_EQ(tw::endpoint_text("h", 0), "-");
    // An IPv6 host is joined as it stands, without brackets.
    EXPECT_EQ(tw::endpoint_text("::1", 5), "::1:5");
}

// An offer answers true only when it brings something new: another address, or the first known
// profile for the same one. Higher confidence alone is not news, nor is a neutral profile after a
// known one. Two of the offers here are accepted, hence generation 2.
TEST(TurnRelayRules, CandidateSlotOffers) {
    tw::CandidateSlot slot;
    tw::NatProfile neutral;
    EXPECT_TRUE(slot.offer("10.0.0.1", 4000, neutral));
    EXPECT_FALSE(slot.offer("10.0.0.1", 4000, neutral));
    tw::NatProfile known;
    known.kind = 1;
    known.base = 40000;
    EXPECT_TRUE(slot.offer("10.0.0.1", 4000, known));
    EXPECT_FALSE(slot.offer("10.0.0.1", 4000, neutral));  // a repeat keeps the known profile
    tw::NatProfile confident = known;
    confident.confidence = 2;
    EXPECT_FALSE(slot.offer("10.0.0.1", 4000, confident));
    EXPECT_FALSE(slot.offer("", 4000, neutral));
    EXPECT_FALSE(slot.offer("10.0.0.1", 0, neutral));
    std::string a;
    std::uint16_t p = 0;
    EXPECT_EQ(slot.snapshot(a, p), 2u);
    // set() replaces the candidate without announcing it: the generation returns to 0, which is
    // also the value the worker starts from.
    slot.set("10.0.0.5", 1, neutral);
    EXPECT_EQ(slot.snapshot(a, p), 0u);
    EXPECT_EQ(a, "10.0.0.5");
}

// The service simulator, our TURN server and a worker with a sink that opens
// only datagrams carrying the session's marker.
class TurnWorkerTest : public ::testing::Test {
public:
    // The TURN server has to be running before the answer is built, because the answer contains
    // its port.
    void SetUp() override {
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(turn.start());
        set_ice_answer(turn_url());
    }
    // The worker's sink writes to sunk and locks sink_mutex. Both are declared after relay and
    // would be destroyed before it, so the relay has to be stopped and released here.
    void TearDown() override { relay.reset(); }

    std::string turn_url() const { return "turn:127.0.0.2:" + std::to_string(turn.port()) + "?transport=udp"; }
    // The relay's name and location in this answer become the label "Loopback relay / Test" in the
    // snapshot.
    void set_ice_answer(const std::string& url) {
        service.set_answer(tw::sim::kIceConfig,
                           tw::sim::Answer::json(200, R"({"iceServers":[{"urls":[")" + url +
                                                          R"("],"username":"player","credential":"secret","ttl":600}],)"
                                                          R"("relay":{"name":"Loopback relay","location":"Test"}})"));
    }
    tw::TurnRelay::Options options() const {
        tw::TurnRelay::Options o;
        o.backend_host = service.host_text();
        o.account_token = "account-token";
        o.session_id = "sess-1";
        // Ten bytes, of which the probe uses the first eight.
        o.probe_token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        // The lowest value the worker accepts without raising it, which keeps waits on a silent
        // server short.
        o.timeout_ms = 50;
        o.retries = 1;
        return o;
    }
    void start(const tw::TurnRelay::Options& o) {
        // The service's API, as the session passes it, on the simulator (plain HTTP).
        relay = std::make_unique<tw::TurnRelay>(std::make_shared<tw::SaasTurnHttp>(o.backend_host, false));
        // Installed before start(), because the worker thread reads it from then on. It records
        // each datagram it is handed, opened or not, so sunk also shows what should never have
        // reached it.
        relay->state()->media_sink = [this](const std::uint8_t* data, std::size_t size) {
            std::lock_guard lock(sink_mutex);
            sunk.emplace_back(data, data + size);
            return size >= 22 && std::memcmp(data + 4, "GENUINE", 7) == 0;
        };
        ASSERT_TRUE(relay->start(o));
    }
    // The sink fills sunk on the worker thread, so even reading the size needs the lock.
    std::size_t sunk_count() {
        std::lock_guard lock(sink_mutex);
        return sunk.size();
    }
    // Forty bytes are above the worker's minimum of 22, and the marker sits at offset 4, where the
    // sink looks for it. The marker can have at most 36 characters.
    static Bytes media(const char* marker) {
        Bytes m(40, 0);
        m[0] = 1;
        std::memcpy(m.data() + 4, marker, std::strlen(marker));
        return m;
    }

    // Declared first and so destroyed last: the capture outlives the simulators and the relay.
    tw::test::LogCapture log;
    tw::sim::ServiceSim service;
    tw::sim::TurnSim turn;
    std::unique_ptr<tw::TurnRelay> relay;
    std::mutex sink_mutex;
    std::vector<Bytes> sunk;
};

// Each row breaks one step of the worker's set-up, in the order the steps run. posts is the number
// of candidate POSTs expected: 0 when the failure comes before publishing, 1 when the service
// refuses, and 3 when it accepts the candidate without delivering it.
TEST_F(TurnWorkerTest, SetUpFailuresLeaveTheDirectPath) {
    const struct {
        const char* name;
        std::function<void(TurnWorkerTest&, tw::TurnRelay::Options&)> arrange;
        std::string line;
        std::size_t posts;
    } cases[] = {
        {"empty backend", [](TurnWorkerTest&, tw::TurnRelay::Options& o) { o.backend_host.clear(); },
         "TURN: no HTTP channel for  \u2014 direct path only", 0},
        {"no token", [](TurnWorkerTest&, tw::TurnRelay::Options& o) { o.account_token.clear(); },
         "TURN: no access token for GET /api/ice \u2014 direct path only", 0},
        {"401 on /api/ice",
         [](TurnWorkerTest& t, tw::TurnRelay::Options&) {
             t.service.set_answer(tw::sim::kIceConfig, tw::sim::Answer::json(401, R"({"detail":"expired"})"));
         },
         "TURN: GET /api/ice failed (HTTP 401)", 0},
        {"unusable configuration",
         [](TurnWorkerTest& t, tw::TurnRelay::Options&) { t.set_ice_answer("stun:127.0.0.2:3478"); },
         "TURN: /api/ice contains no usable turn:<host>:<port>?transport=udp URL \u2014 direct path only", 0},
        {"allocation failure",
         [](TurnWorkerTest& t, tw::TurnRelay::Options&) {
             // 3 is the STUN method number of Allocate, and 486 is the error code for a used-up
             // allocation quota.
             t.turn.set_fault(3, {tw::sim::TurnFaultKind::Error, 486});
         },
         "TURN: allocation failed (TURN: Allocate failed: error 486 (Scripted failure) \u2014 relay allocation quota "
         "exceeded) \u2014 direct path only",
         0},
        {"candidate never delivered",
         [](TurnWorkerTest& t, tw::TurnRelay::Options&) {
             // The request itself succeeds, but the body says that no agent received the
             // candidate. That answer is tried again, unlike the HTTP 500 of the next row.
             t.service.set_answer(tw::sim::kIceCandidatePost, tw::sim::Answer::json(200, R"({"delivered":false})"));
         },
         "TURN: the agent did not receive the relayed candidate (stored, not delivered) \u2014 direct path only", 3},
        {"candidate refused",
         [](TurnWorkerTest& t, tw::TurnRelay::Options&) {
             t.service.set_answer(tw::sim::kIceCandidatePost, tw::sim::Answer::json(500, R"({"detail":"down"})"));
         },
         "TURN: POST /api/ice/candidate failed (HTTP 500)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row begins with empty logs, good answers and no faults, and only then does arrange
        // break one thing, so no row inherits the trouble of the one before.
        log.clear();
        service.clear_log();
        service.set_answer(tw::sim::kIceCandidatePost, tw::sim::Answer::json(200, R"({"delivered":true})"));
        set_ice_answer(turn_url());
        turn.clear_faults();
        std::vector<std::chrono::steady_clock::time_point> post_times;
        std::mutex times_mutex;
        // Only candidate POSTs are timed; the configuration requests of the same row would spoil
        // the gaps measured below.
        service.on_request([&](const tw::sim::LoggedRequest& r) {
            if (r.endpoint != tw::sim::kIceCandidatePost) return;
            std::lock_guard lock(times_mutex);
            post_times.push_back(std::chrono::steady_clock::now());
        });
        tw::TurnRelay::Options o = options();
        c.arrange(*this, o);
        start(o);
        ASSERT_TRUE(wait_for([&] { return relay->snapshot().failed; }));
        // The worker raises failed before it writes the line, so the line needs a wait of its own.
        EXPECT_TRUE(wait_for([&] { return log.count(c.line) == 1; })) << c.line;
        EXPECT_EQ(log.count("TURN: TURN:"), 0u) << "the prefix is written once";
        EXPECT_EQ(service.requests_for(tw::sim::kIceCandidatePost).size(), c.posts);
        EXPECT_FALSE(relay->snapshot().active);
        // The 0 says that no direct media has arrived, so only the relay's own state can make the
        // answer false.
        EXPECT_FALSE(relay->media_via_relay(0));
        relay->stop();
        // The hook refers to this turn's post_times and times_mutex, so it has to go before they
        // leave scope.
        service.on_request(nullptr);
        if (c.posts == 3) {
            std::lock_guard lock(times_mutex);
            ASSERT_EQ(post_times.size(), 3u);
            // Only the shortest gap is checked; a slow machine makes the gaps longer and cannot
            // fail the test.
            EXPECT_GE(post_times[1] - post_times[0], std::chrono::milliseconds(250));
            EXPECT_GE(post_times[2] - post_times[1], std::chrono::milliseconds(250));
            EXPECT_EQ(log.count("TURN: candidate stored but not delivered"), 0u);  // through the TURN log, not here
        }
    }
}

// The agent's end: its allocation on our TURN server forwards to a local socket.
struct AgentAllocation {
    UdpPeer media{"127.0.0.1"};
    std::uint16_t relayed_port = 0;
    std::uint16_t forward_port = 0;
    // A test has to call set_owned_peer() once the worker is active and before the agent sends,
    // because the worker's relayed port is not known any earlier.
    void open(tw::sim::TurnSim& turn) {
        // Outbound traffic is pointed at the client's allocation once that exists.
        std::tie(relayed_port, forward_port) = turn.add_owned_allocation("127.0.0.1", media.port(), "127.0.0.2", 1, {"127.0.0.2"});
    }
    // Sent to forward_port, not to relayed_port. The simulator passes it on from the agent's
    // allocation, so the worker sees relayed_port as the source.
    void send(const Bytes& b) const { media.send_to("127.0.0.2", forward_port, b); }
};

TEST_F(TurnWorkerTest, RelayedPathWithTheAgentsAllocation) {
    AgentAllocation agent;
    agent.open(turn);
    tw::TurnRelay::Options o = options();
    // The same IP as the worker's own allocation, which is what makes the target relayed. Input
    // therefore goes to relayed_port, and the input port 5003 set below stays unused.
    o.agent_address = "127.0.0.2";
    o.agent_port = agent.relayed_port;
    o.agent_input_port = 5003;
    start(o);
    ASSERT_TRUE(wait_for([&] { return relay->snapshot().active; })) << "worker did not become active";
    const auto snap = relay->snapshot();
    EXPECT_EQ(snap.label, "Loopback relay / Test");
    EXPECT_EQ(snap.relayed_address, "127.0.0.2:" + std::to_string(turn.last_relayed_port()));
    EXPECT_EQ(snap.peer, "127.0.0.2:" + std::to_string(agent.relayed_port));
    EXPECT_EQ(snap.lifetime_sec, 600u);
    const auto posts = service.requests_for(tw::sim::kIceCandidatePost);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find(std::to_string(turn.last_relayed_port())), std::string::npos) << posts[0].body;
    turn.set_owned_peer(agent.relayed_port, "127.0.0.2", turn.last_relayed_port());

    // Probes reach the agent; its echo gives the round trip.
    Bytes got;
    // No input has been queued yet, so the first datagram to arrive here can only be a probe.
    ASSERT_TRUE(agent.media.receive(got, 5000));
    EXPECT_EQ(got, tw::TurnRelay::relay_probe(o.probe_token));
    agent.send(got);
    // A round trip is published only after the tracker has accepted an echo as a sample, so a
    // value above 0 proves that the echo was recognised.
    ASSERT_TRUE(wait_for([&] { return relay->snapshot().rtt_ms > 0; }));
    EXPECT_EQ(sunk_count(), 0u);  // an echo is never media

    // Media through the relay reaches the sink and turns the relayed path on.
    agent.send(media("GENUINE"));
    ASSERT_TRUE(wait_for([&] { return relay->snapshot().media_datagrams == 1; }));
    EXPECT_TRUE(relay->snapshot().media_seen);
    // With no direct media, relayed media at most one second old is enough. The check therefore
    // has to follow the arrival closely.
    EXPECT_TRUE(relay->media_via_relay(0));
    EXPECT_EQ(log.count("TURN: first relayed media from 127.0.0.2:" + std::to_string(agent.relayed_port) + " (40 bytes)"), 1u);

    // Input goes through the channel to the agent's allocation.
    const Bytes input(56, 0x33);
    relay->queue_outbound(input.data(), input.size());
    bool input_seen = false;
    // Probes keep arriving at the same socket, so up to 50 datagrams are read to find the input
    // among them.
    for (int i = 0; i < 50 && !input_seen; ++i) {
        ASSERT_TRUE(agent.media.receive(got, 2000));
        input_seen = got == input;
    }
    EXPECT_TRUE(input_seen);
    // The worker counts a datagram after sending it, so the agent can hold it before the snapshot
    // shows it.
    EXPECT_TRUE(wait_for([&] { return relay->snapshot().input_datagrams == 1; }));

    const int workers_before = tw::live_session_workers.load();
    relay->stop();
    // The worker is in its loop and ends within the 250 ms, so stop() joins it and the count has
    // dropped by the time it returns. After a detach this would not hold.
    EXPECT_EQ(tw::live_session_workers.load(), workers_before - 1);
    // No refresh is expected, because the first one is due 300 s after the worker became active.
    EXPECT_EQ(log.count("TURN: relay worker stopped (media=1 input=1 refreshes=0)"), 1u);
    EXPECT_FALSE(relay->media_via_relay(0));
    relay->stop();  // a second stop does nothing
}

// Takes the input from a relayed target to a direct one and back: first by two candidates, then by
// opened media from the agent's allocation. The datagram that does not open comes between the last
// two moves and must change nothing.
TEST_F(TurnWorkerTest, LateCandidateAndForgedDatagrams) {
    AgentAllocation agent;
    agent.open(turn);
    UdpPeer agent_input("127.0.0.1");
    tw::TurnRelay::Options o = options();
    // A real socket stands at the input port, so the test can see where direct input arrives.
    o.agent_input_port = agent_input.port();
    start(o);  // no candidate yet
    ASSERT_TRUE(wait_for([&] { return relay->snapshot().active; }));
    EXPECT_EQ(log.count("TURN: no agent candidate yet \u2014 waiting for one"), 1u);
    EXPECT_EQ(relay->snapshot().peer, "-");

    // The agent publishes its allocation: a relayed target with a channel.
    relay->state()->agent_feed.offer("127.0.0.2", agent.relayed_port, {});
    ASSERT_TRUE(wait_for([&] { return log.count("TURN: agent published its allocation at 127.0.0.2:") == 1; }));
    // That line comes before the worker asks for the permission; the server drops
    // the agent's media until the worker has used the candidate.
    const std::string agent_relayed = "127.0.0.2:" + std::to_string(agent.relayed_port);
    const std::string used = "TURN: peer " + agent_relayed + " (relayed) \u2014 input via " + agent_relayed;
    ASSERT_TRUE(wait_for([&] { return log.count(used) == 1; }));
    turn.set_owned_peer(agent.relayed_port, "127.0.0.2", turn.last_relayed_port());
    agent.send(media("GENUINE"));
    ASSERT_TRUE(wait_for([&] { return relay->snapshot().media_datagrams == 1; }));

    // A late direct candidate moves the input to the agent's input port.
    relay->state()->agent_feed.offer("127.0.0.1", 9, {});
    ASSERT_TRUE(wait_for([&] { return log.count("TURN: agent published a candidate 127.0.0.1:9") == 1; }));
    ASSERT_TRUE(wait_for([&] { return relay->snapshot().peer == "127.0.0.1:9"; }));
    const Bytes input(56, 0x44);
    relay->queue_outbound(input.data(), input.size());
    Bytes got;
    ASSERT_TRUE(agent_input.receive(got, 5000));
    EXPECT_EQ(got, input);
    // The same candidate again only counts its generation.
    relay->state()->agent_feed.offer("127.0.0.1", 9, [] { tw::NatProfile p; p.base = 5; return p; }());
    EXPECT_EQ(log.count("TURN: agent published a candidate 127.0.0.1:9"), 1u);

    // Another allocation on the same relay server sends to ours: the server lets it
    // through (our permission is for the server's address), but it does not open.
    const std::uint64_t relayed_time = relay->state()->last_relayed_media_us.load();
    // A second client of the same TURN server, driven by the test itself. Its allocation shares
    // the agent's IP and differs only in the port, so the IP alone cannot tell the two apart.
    tw::TurnClient attacker;
    tw::TurnClient::Config c;
    c.host = "127.0.0.2";
    c.port = turn.port();
    c.username = "player";
    c.password = "secret";
    c.timeout_ms = 50;
    std::string error;
    ASSERT_TRUE(attacker.allocate(c, error)) << error;
    const std::uint16_t worker_port = static_cast<std::uint16_t>(std::stoi(relay->snapshot().relayed_address.substr(10)));
    const Bytes forged = media("FORGED!");
    ASSERT_TRUE(attacker.send("127.0.0.2", worker_port, forged.data(), forged.size()));
    // This counter is raised after the sink has turned the datagram down, and on_media() returns
    // straight after it. The values read below are therefore those left once the datagram has been
    // dealt with.
    ASSERT_TRUE(wait_for([&] { return relay->state()->unopened_datagrams.load() == 1; }));
    const auto after = relay->snapshot();
    EXPECT_EQ(after.peer, "127.0.0.1:9");
    EXPECT_EQ(after.media_datagrams, 1u);
    EXPECT_EQ(relay->state()->last_relayed_media_us.load(), relayed_time);
    EXPECT_EQ(log.count("TURN: peer is 127.0.0.2"), 0u);
    EXPECT_EQ(log.count("TURN: input retargeted"), 0u);
    // Input still goes to the agent, not to the sender of the forged datagram.
    relay->queue_outbound(input.data(), input.size());
    ASSERT_TRUE(agent_input.receive(got, 5000));
    EXPECT_EQ(got, input);
    std::string ip;
    std::uint16_t port = 0;
    bool attacker_got_input = false;
    // Repeated reads give misdirected input time to show up; after a match the short circuit stops
    // further reads.
    for (int i = 0; i < 20; ++i) attacker_got_input = attacker_got_input || attacker.receive(ip, port) == input;
    EXPECT_FALSE(attacker_got_input);

    // Genuine media from the agent's allocation does move the peer back.
    agent.send(media("GENUINE"));
    // Peer, target and log line are all updated before the media count is raised, so the checks
    // that follow need no wait. The target was direct, which is why media from the relay's IP
    // takes it over.
    ASSERT_TRUE(wait_for([&] { return relay->snapshot().media_datagrams == 2; }));
    EXPECT_EQ(relay->snapshot().peer, "127.0.0.2:" + std::to_string(agent.relayed_port));
    EXPECT_EQ(log.count("TURN: input retargeted at the learned relayed peer 127.0.0.2:" + std::to_string(agent.relayed_port)), 1u);
}

TEST_F(TurnWorkerTest, StopDuringABlockedPostDetachesAndTheCountDropsLater) {
    tw::sim::Answer slow = tw::sim::Answer::json(200, R"({"delivered":true})");
    // Far longer than the 250 ms stop() waits, so the worker is certain to be still in the call
    // when that wait ends.
    slow.delay_ms = 1500;
    service.set_answer(tw::sim::kIceCandidatePost, slow);
    const int before = tw::live_session_workers.load();
    start(options());
    EXPECT_EQ(tw::live_session_workers.load(), before + 1);
    // Makes sure the worker is inside the POST before stop() is called; an earlier stop would be
    // noticed between two steps and end in a join.
    ASSERT_TRUE(service.wait_for_requests(tw::sim::kIceCandidatePost, 1, std::chrono::seconds(10)));
    const auto stop_at = std::chrono::steady_clock::now();
    relay->stop();
    // The limit lies between the 250 ms wait and the 1500 ms answer, with room on both sides for a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::milliseconds(1000));  // far below the held POST
    EXPECT_EQ(log.count("TURN: worker busy in a backend call - detached (it stops when the call returns)"), 1u);
    EXPECT_FALSE(relay->running());
    EXPECT_EQ(tw::live_session_workers.load(), before + 1);  // still counted while the call runs
    // When the answer comes, the worker sees the stop flag, closes the client and deletes its
    // handle, which lowers the count.
    EXPECT_TRUE(wait_for([&] { return tw::live_session_workers.load() == before; }));
    EXPECT_FALSE(relay->snapshot().failed);  // a stop is no failure
    EXPECT_EQ(sunk_count(), 0u);
}

TEST_F(TurnWorkerTest, StopDuringAllocateEndsQuickly) {
    // The server does not answer Allocate, so the client is left waiting for a reply.
    turn.set_fault(3, {tw::sim::TurnFaultKind::Silent, 0});
    tw::TurnRelay::Options o = options();
    // The highest value the worker accepts. A time-out cannot end the wait during this test, which
    // leaves only the client's own stop flag.
    o.timeout_ms = 30000;
    start(o);
    // The request has reached the server, so the client is in its Allocate exchange when the stop
    // comes.
    ASSERT_TRUE(wait_for([&] { return turn.request_count(3) >= 1; }));
    relay->stop();
    EXPECT_EQ(log.count("detached"), 0u);  // the client's wait ended within the stop's 250 ms
    // Here the stop makes allocate() return an error, which the worker reports like any other
    // failed allocation. A stop noticed between two steps, as in the test before, leaves failed
    // false.
    EXPECT_TRUE(relay->snapshot().failed);
    EXPECT_EQ(log.count("TURN: allocation failed (TURN: stopped while waiting for Allocate) \u2014 direct path only"), 1u);
}

}  // namespace
