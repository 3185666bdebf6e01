// TurnClient against our TURN server: allocation, challenge, refresh, every
// scripted fault with its text, the retransmission schedule and stopping.
#include "connectivity/turn_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "connectivity/stun_codec.h"
#include "sim/stun/turn_sim.h"
#include "testing/turn_test_support.h"

namespace {

using tw::sim::TurnFault;
using tw::sim::TurnFaultKind;
using tw::test::TurnLogCapture;


// Each test gets a running TURN server and a client of its own. Members are destroyed in reverse
// order of declaration, so the client goes first, while the server it talks to and the log capture
// still exist; keep that order when adding members.
class TurnClientTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    void SetUp() override { ASSERT_TRUE(sim.start()); }

    // Reads address and port from the server on every call, so call it again after a restart
    // instead of keeping a copy. With 50 ms and 2 retries an unanswered request costs 50 + 100 +
    // 200 = 350 ms, which keeps the silent cases short.
    tw::TurnClient::Config config() const {
        tw::TurnClient::Config c;
        c.host = sim.address();
        c.port = sim.port();
        c.username = "player";
        c.password = "secret";
        c.timeout_ms = 50;
        c.retries = 2;
        return c;
    }
    // The server as the client's error texts print it. The address is a literal and has to agree
    // with what the server listens on; the port is read at the time of the call.
    std::string server_text() const { return "127.0.0.2:" + std::to_string(sim.port()); }

    TurnLogCapture log;
    tw::sim::TurnSim sim;
    tw::TurnClient client;
};

// The usual path: the first Allocate is answered by a challenge, the client takes realm and nonce
// from it and repeats the request with credentials. The refresh at the end reuses that realm and
// nonce.
TEST_F(TurnClientTest, AllocatesWithLongTermCredentialsAfterTheChallenge) {
    std::string error;
    ASSERT_TRUE(client.allocate(config(), error)) << error;
    EXPECT_TRUE(client.active());
    EXPECT_EQ(client.relayed_ip(), "127.0.0.2");
    EXPECT_EQ(client.relayed_port(), sim.last_relayed_port());
    EXPECT_EQ(client.granted_lifetime_sec(), 600u);
    EXPECT_EQ(sim.transaction_count(tw::kStunMethodAllocate), 2u);  // the challenge, then the authenticated request
    EXPECT_EQ(sim.allocation_count(), 1u);
    EXPECT_EQ(TurnLogCapture::count_containing("TURN: relay allocation ready at " + client.relayed_address() +
                                               " (lifetime 600s)"),
              1);
    EXPECT_EQ(TurnLogCapture::count_containing("TURN: credential challenge accepted (realm=tarnwhistle.test"), 1);
    // Every request carries SOFTWARE; the second one is authenticated.
    const auto records = sim.records();
    // The records hold both directions, so the challenge round trip and the authenticated request
    // already make three.
    ASSERT_GE(records.size(), 3u);
    const auto& first = records[0].bytes;
    // A STUN header is 20 bytes long, so bytes 20 and 21 are the type of the first attribute:
    // 0x8022, SOFTWARE. The first request has no credentials, so this also shows that SOFTWARE
    // does not depend on them.
    EXPECT_EQ(first[20], 0x80);
    EXPECT_EQ(first[21], 0x22);
    ASSERT_TRUE(client.refresh(error)) << error;
    EXPECT_EQ(sim.transaction_count(tw::kStunMethodRefresh), 1u);  // the nonce is still good: no new challenge
    EXPECT_EQ(client.granted_lifetime_sec(), 600u);
}

// The same odd answer means different things to the two methods: a LIFETIME of 0 is overridden by
// the requested 600 s after Allocate, but taken literally after Refresh, where 0 stands for an
// allocation that has ended.
TEST_F(TurnClientTest, LifetimeAnswers) {
    const struct {
        std::uint16_t method;
        TurnFaultKind fault;
        std::uint32_t expected;
    } cases[] = {
        {tw::kStunMethodAllocate, TurnFaultKind::LifetimeZero, 600},   // allocate keeps the requested lifetime
        {tw::kStunMethodAllocate, TurnFaultKind::LifetimeAbsent, 600},
        {tw::kStunMethodRefresh, TurnFaultKind::LifetimeZero, 0},      // refresh takes the server's 0
        {tw::kStunMethodRefresh, TurnFaultKind::LifetimeAbsent, 600},
    };
    for (const auto& c : cases) {
        // Without this the fault of an earlier Allocate case would still be in force when a
        // Refresh case sets up its allocation.
        sim.clear_faults();
        sim.set_fault(c.method, {c.fault, 0});
        std::string error;
        ASSERT_TRUE(client.allocate(config(), error)) << error;
        if (c.method == tw::kStunMethodRefresh) {
            ASSERT_TRUE(client.refresh(error)) << error;
        }
        EXPECT_EQ(client.granted_lifetime_sec(), c.expected) << static_cast<int>(c.fault);
        client.close();
    }
}

// A lifetime of zero or less counts as the default 600, a positive ttl can only lower it, and the
// result is held within 30 to 86400. The ttl is applied before the floor: 0 with ttl 10 gives 600,
// then 10, then 30. A ttl of 900 leaves 600 as it is.
TEST_F(TurnClientTest, RequestedLifetimeClamp) {
    const struct {
        int lifetime, ttl;
        std::uint32_t expected;
    } cases[] = {{0, 10, 30}, {100000, 0, 86400}, {600, 300, 300}, {-5, 0, 600}, {20, 0, 30}, {600, 900, 600}};
    for (const auto& c : cases) {
        tw::TurnClient::Config config;
        config.lifetime_sec = c.lifetime;
        config.ttl_sec = c.ttl;
        EXPECT_EQ(tw::TurnClient::clamp_lifetime(config), c.expected) << c.lifetime << "/" << c.ttl;
    }
}

// The last column tells where the client gives up. 2 means the challenge was answered normally and
// the authenticated answer decided the outcome without another try. Stale nonces are followed
// until a third transaction fails, so a server that keeps sending them cannot hold the client in a
// loop. Silence already hits the first request, whose 3 is one send plus 2 retries.
TEST_F(TurnClientTest, AllocateFaults) {
    const struct {
        const char* name;
        TurnFault fault;
        bool ok;
        std::string error;
        std::size_t requests;
    } cases[] = {
        {"stale nonce every time", {TurnFaultKind::StaleNonce, 0}, false,
         "TURN: Allocate failed: error 438 (Stale Nonce) \u2014 stale nonce (retry budget exhausted)", 3},
        {"no integrity", {TurnFaultKind::NoIntegrity, 0}, false,
         "TURN: authenticated success response carries no MESSAGE-INTEGRITY", 2},
        {"wrong integrity", {TurnFaultKind::WrongIntegrity, 0}, false,
         "TURN: success response has an invalid MESSAGE-INTEGRITY", 2},
        {"forged integrity", {TurnFaultKind::ForgedIntegrity, 0}, false,
         "TURN: success response has an invalid MESSAGE-INTEGRITY", 2},
        {"437", {TurnFaultKind::Error, 437}, false,
         "TURN: Allocate failed: error 437 (Scripted failure) \u2014 allocation expired, call allocate() again", 2},
        {"486", {TurnFaultKind::Error, 486}, false,
         "TURN: Allocate failed: error 486 (Scripted failure) \u2014 relay allocation quota exceeded", 2},
        {"508", {TurnFaultKind::Error, 508}, false,
         "TURN: Allocate failed: error 508 (Scripted failure) \u2014 relay insufficient capacity", 2},
        {"403", {TurnFaultKind::Error, 403}, false, "TURN: Allocate failed: error 403 (Scripted failure)", 2},
        {"silent", {TurnFaultKind::Silent, 0}, false, "TURN: no response from relay {server} after 3 attempts", 3},
        {"stray responses", {TurnFaultKind::Stray, 0}, true, "", 2},
        {"mapped address only", {TurnFaultKind::MappedAddressOnly, 0}, true, "", 2},
    };
    for (const auto& c : cases) {
        // Faults, records and log are reset before each case because the checks below compare
        // exact counts.
        sim.clear_faults();
        sim.clear_records();
        sim.set_fault(tw::kStunMethodAllocate, c.fault);
        TurnLogCapture::clear();
        std::string error;
        EXPECT_EQ(client.allocate(config(), error), c.ok) << c.name;
        std::string expected = c.error;
        // The table is built once, but the server restarts after each case, so its port is filled
        // in only here. 8 is the length of "{server}".
        if (const auto at = expected.find("{server}"); at != std::string::npos) expected.replace(at, 8, server_text());
        EXPECT_EQ(error, expected) << c.name;
        // Requests are transactions: a loaded machine may see a late answer
        // and a retransmission of the same request. Without answers every
        // attempt is a datagram of its own.
        EXPECT_EQ(c.fault.kind == TurnFaultKind::Silent ? sim.request_count(tw::kStunMethodAllocate)
                                                        : sim.transaction_count(tw::kStunMethodAllocate),
                  c.requests)
            << c.name;
        // The relayed port is compared with the server's own record, which also shows that the
        // fallback to MAPPED-ADDRESS yields the right one.
        if (c.ok) {
            EXPECT_EQ(client.relayed_port(), sim.last_relayed_port()) << c.name;
        } else {
            EXPECT_FALSE(client.active()) << c.name;
            EXPECT_EQ(client.config().host, "") << c.name;  // closed: back at the defaults
        }
        if (c.fault.kind == TurnFaultKind::MappedAddressOnly) {
            EXPECT_EQ(TurnLogCapture::count_containing("TURN: relay omitted XOR-RELAYED-ADDRESS; using MAPPED-ADDRESS"), 1);
        }
        client.close();
        // A fresh server state for the next case (the allocation stays on the server otherwise).
        sim.stop();
        ASSERT_TRUE(sim.start());
    }
}

// Unlike a failed Allocate, which closes the client, an error answer to a later request is only
// reported.
TEST_F(TurnClientTest, FaultsOfTheOtherRequests) {
    const struct {
        std::uint16_t method;
        int code;
        std::string error;
    } cases[] = {
        {tw::kStunMethodRefresh, 437, "TURN: Refresh failed: error 437 (Scripted failure) \u2014 allocation expired, call allocate() again"},
        {tw::kStunMethodCreatePermission, 403, "TURN: CreatePermission failed: error 403 (Scripted failure)"},
        {tw::kStunMethodChannelBind, 508, "TURN: ChannelBind failed: error 508 (Scripted failure) \u2014 relay insufficient capacity"},
    };
    for (const auto& c : cases) {
        sim.clear_faults();
        std::string error;
        ASSERT_TRUE(client.allocate(config(), error)) << error;
        // Set after allocate() has succeeded, so that the error meets the request under test on a
        // working allocation.
        sim.set_fault(c.method, {TurnFaultKind::Error, c.code});
        // Starts as true so that a table row whose method matches none of the branches fails the
        // check below.
        bool ok = true;
        if (c.method == tw::kStunMethodRefresh) ok = client.refresh(error);
        if (c.method == tw::kStunMethodCreatePermission) ok = client.create_permission("127.0.0.3", error);
        if (c.method == tw::kStunMethodChannelBind) ok = client.bind_channel("127.0.0.3", 5000, error);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(client.active());  // a failed request keeps the allocation
        client.close();
        sim.stop();
        ASSERT_TRUE(sim.start());
    }
}

TEST_F(TurnClientTest, CredentialRules) {
    // No credentials from the service, and the server challenges.
    tw::TurnClient::Config c = config();
    // The first request goes out without credentials in any case; their absence matters only when
    // the challenge arrives, hence exactly one transaction.
    c.username.clear();
    c.password.clear();
    std::string error;
    EXPECT_FALSE(client.allocate(c, error));
    EXPECT_EQ(error, "TURN: relay requires credentials but /api/ice supplied none");
    EXPECT_EQ(sim.transaction_count(tw::kStunMethodAllocate), 1u);
    // Wrong password: the second challenge is the last one.
    c = config();
    c.password = "wrong";
    // Restarts the count, so the 3 below belongs to the wrong password alone: one request without
    // credentials and two with them.
    sim.clear_records();
    EXPECT_FALSE(client.allocate(c, error));
    EXPECT_EQ(error, "TURN: Allocate failed: error 401 (Unauthorized) \u2014 unauthorized: check /api/ice credentials");
    EXPECT_EQ(sim.transaction_count(tw::kStunMethodAllocate), 3u);
    // A server without authentication: the unauthenticated success is taken as it is.
    sim.stop();
    tw::sim::TurnSimOptions open;
    open.require_auth = false;
    ASSERT_TRUE(sim.start(open));
    c = config();
    c.username.clear();
    c.password.clear();
    c.port = sim.port();
    // The missing MESSAGE-INTEGRITY that fails an authenticated Allocate is accepted here, because
    // the client sent no credentials and has no key to check an answer with.
    sim.set_fault(tw::kStunMethodAllocate, {TurnFaultKind::NoIntegrity, 0});
    EXPECT_TRUE(client.allocate(c, error)) << error;
    EXPECT_EQ(sim.transaction_count(tw::kStunMethodAllocate), 1u);
}

// The error names the most telling reason: a turns: entry is reported as unsupported TLS even when
// an unusable stun: entry follows it, and the general text is left for lists without one.
TEST_F(TurnClientTest, ConfigurationErrors) {
    const struct {
        const char* name;
        std::vector<std::string> urls;
        std::string error;
    } cases[] = {
        {"nothing", {}, "TURN: config has neither host nor urls"},
        {"stun only", {"stun:127.0.0.2:3478"}, "TURN: no usable turn:<host>:<port>?transport=udp in config.urls"},
        {"turns then stun", {"turns:127.0.0.2:5349", "stun:127.0.0.2"},
         "TURN: turns: (TLS) relays are not supported \u2014 UDP only"},
    };
    for (const auto& c : cases) {
        tw::TurnClient::Config config;
        config.urls = c.urls;
        std::string error;
        EXPECT_FALSE(client.allocate(config, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // A usable URL is resolved when no host is set.
    tw::TurnClient::Config from_url = config();
    // The URL list is consulted because the host is empty. The stun: entry is passed over and the
    // turn: entry behind it is used.
    from_url.host.clear();
    from_url.urls = {"stun:127.0.0.2", "turn:127.0.0.2:" + std::to_string(sim.port()) + "?transport=udp"};
    std::string error;
    EXPECT_TRUE(client.allocate(from_url, error)) << error;
    EXPECT_EQ(client.config().port, sim.port());
}

TEST_F(TurnClientTest, RetransmissionScheduleFromTheServersClock) {
    // The first two Allocates go unanswered; the third (the same bytes) gets the challenge.
    sim.push_fault(tw::kStunMethodAllocate, {TurnFaultKind::Silent, 0});
    sim.push_fault(tw::kStunMethodAllocate, {TurnFaultKind::Silent, 0});
    std::string error;
    ASSERT_TRUE(client.allocate(config(), error)) << error;
    std::vector<tw::sim::TurnDatagramRecord> sent;
    for (const auto& r : sim.records()) {
        // Keeps only what the client sent; the server's answers are in the same records.
        if (r.direction == tw::sim::TurnDirection::FromClient && r.method == tw::kStunMethodAllocate) sent.push_back(r);
    }
    ASSERT_EQ(sent.size(), 4u);
    // Equal bytes mean an equal transaction id, so a late answer to an earlier send still matches
    // the transaction.
    EXPECT_EQ(sent[0].bytes, sent[1].bytes);
    EXPECT_EQ(sent[1].bytes, sent[2].bytes);
    EXPECT_NE(sent[2].bytes, sent[3].bytes);  // the authenticated request has a new transaction id
    using std::chrono::milliseconds;
    // The kernel's arrival stamps, 50 ms then 100 ms apart. A loaded machine can
    // stamp a datagram a little after its send, so the bounds leave a fifth of slack.
    EXPECT_GE(sent[1].kernel_at - sent[0].kernel_at, milliseconds(40));
    EXPECT_GE(sent[2].kernel_at - sent[1].kernel_at, milliseconds(80));
    EXPECT_GE(sent[2].kernel_at - sent[0].kernel_at, milliseconds(120));
    EXPECT_EQ(TurnLogCapture::count_containing("TURN: no reply to Allocate (attempt 1/3), retransmitting"), 1);
    EXPECT_EQ(TurnLogCapture::count_containing("TURN: no reply to Allocate (attempt 2/3), retransmitting"), 1);

    // The first wait is held within 50 and 30000 ms, later ones double up to 10000, and retries
    // within 0 and 6. So 10 with 9 retries becomes 50 doubled over seven attempts, 8000 is
    // followed by 10000 instead of 16000, and 40000 with -1 is a single wait of 30000.
    const struct {
        int timeout, retries;
        std::vector<int> schedule;
    } cases[] = {
        {10, 9, {50, 100, 200, 400, 800, 1600, 3200}},
        {8000, 2, {8000, 10000, 10000}},
        {500, 2, {500, 1000, 2000}},
        {40000, -1, {30000}},
    };
    for (const auto& c : cases) {
        tw::TurnClient::Config config;
        config.timeout_ms = c.timeout;
        config.retries = c.retries;
        EXPECT_EQ(tw::TurnClient::retransmission_schedule(config), c.schedule);
    }
}

// One attempt of 30 s and no retries, so only the stop can end the wait early.
TEST_F(TurnClientTest, StopDuringAllocateEndsTheWaitAndClosesTheClient) {
    sim.set_fault(tw::kStunMethodAllocate, {TurnFaultKind::Silent, 0});
    tw::TurnClient::Config c = config();
    c.timeout_ms = 30000;
    c.retries = 0;
    std::string error;
    bool ok = true;
    std::thread worker([&] { ok = client.allocate(c, error); });
    // Waits until the request has reached the server, so that the stop meets a client already
    // waiting for its answer.
    ASSERT_TRUE(tw::test::wait_for([&] { return sim.request_count(tw::kStunMethodAllocate) >= 1; }));
    const auto stopped_at = std::chrono::steady_clock::now();
    client.stop_requested.store(true);
    // The worker writes ok and error through references, so they may be read only after the join.
    // Until then stop_requested is the one member this thread touches.
    worker.join();
    // Far below the 30 s time-out: the stop cut the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(3));
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "TURN: stopped while waiting for Allocate");
    EXPECT_FALSE(client.active());
    EXPECT_EQ(client.socket_handle(), tw::INVALID_SOCKET);
}

// The client returns to its freshly constructed state: default configuration, no relayed address,
// no permissions, and channel numbers starting at 0x4000 again.
TEST_F(TurnClientTest, CloseForgetsEverything) {
    std::string error;
    ASSERT_TRUE(client.allocate(config(), error)) << error;
    ASSERT_TRUE(client.create_permission("127.0.0.3", error)) << error;
    client.close();
    EXPECT_EQ(client.config().port, 3478);
    EXPECT_EQ(client.config().software, "tarnwhistle-launcher");
    EXPECT_TRUE(client.relayed_address().empty());
    EXPECT_TRUE(client.permissions().empty());
    EXPECT_EQ(client.next_channel(), 0x4000);
    EXPECT_FALSE(client.refresh(error));
    EXPECT_EQ(error, "TURN: allocation is not active");
    // Closing twice is allowed.
    client.close();
    std::string ip;
    // Starts at 1 so that the 0 below proves receive() resets the port even when it has nothing to
    // return.
    std::uint16_t port = 1;
    EXPECT_TRUE(client.receive(ip, port).empty());
    EXPECT_EQ(port, 0);
}

}  // namespace
