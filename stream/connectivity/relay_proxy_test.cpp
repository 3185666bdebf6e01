// The control relay's listener: start and its refusals, the registry by port,
// the hello phase of local connections (acceptance, refusals, eviction), stop
// and the count of its threads.
#include "connectivity/relay_proxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "platform/clock/clock.h"
#include "testing/relay_test_support.h"

namespace tw {
namespace {

using test::eventually;
using test::LocalClient;
using test::RelayLogCapture;
using test::ScriptedChannel;

// Runs a RelayProxy on a loopback port with a scripted channel in the service's place and judges
// it from outside: by the status looked up under its port, by the captured log lines and by what a
// local client sees on its socket. A hello case builds a Started, connects a LocalClient, sends or
// withholds the hello line and follows the outcome. The relay works on threads of its own, so
// results that come from them are awaited, unless an earlier wait already covers them. The log
// capture is declared before the relay it watches, so it is destroyed after it and still takes the
// lines of the stop.
constexpr const char* kToken = "acct-token";
constexpr const char* kSession = "sess-42";

// A relay started during construction. The result is kept in `ok` because a fatal gtest assertion
// cannot be used in a constructor; each test asserts it before going on. `channel` is declared
// before `relay`, so it exists when start() receives it. hello() and status() go through the
// static lookups by port, so they test the registry as well as the handle.
struct Started {
    std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
    RelayProxy relay;
    bool ok = false;
    Started() { ok = relay.start(channel, kToken, kSession); }
    std::string hello() const { return RelayProxy::hello_line_for_port(relay.port()); }
    RelayProxy::Status status() const { return RelayProxy::status_for_port(relay.port()); }
};

// A refused start must leave no trace: it returns false, the port stays 0 and nothing is logged.
// The second half starts a relay that is already running and expects the first start to stay in
// force.
TEST(RelayProxyStart, RefusesMissingPiecesAndASecondStartWithoutALogLine) {
    RelayLogCapture logs;
    struct Case {
        const char* name;
        bool channel;
        const char* token;
        const char* session;
    };
    // Each row takes away exactly one of the three things start() needs, so a failure names the
    // check that is gone.
    const Case cases[] = {
        {"no channel", false, kToken, kSession},
        {"empty token", true, "", kSession},
        {"empty session", true, kToken, ""},
    };
    for (const auto& c : cases) {
        RelayProxy relay;
        std::shared_ptr<RelayChannel> channel;
        if (c.channel) channel = std::make_shared<ScriptedChannel>();
        EXPECT_FALSE(relay.start(channel, c.token, c.session)) << c.name;
        EXPECT_EQ(relay.port(), 0) << c.name;
    }
    EXPECT_TRUE(logs.lines().empty()) << logs.dump();

    Started s;
    ASSERT_TRUE(s.ok);
    const std::uint16_t port = s.relay.port();
    // This line comes from the accept thread. Without the wait it could arrive between the two
    // counts below and look like output of the refused second start.
    ASSERT_TRUE(logs.wait_for("RelayProxy: accept loop started"));
    const auto before = logs.lines().size();
    EXPECT_FALSE(s.relay.start(std::make_shared<ScriptedChannel>(), kToken, kSession));
    EXPECT_EQ(s.relay.port(), port);
    EXPECT_EQ(logs.lines().size(), before);
}

TEST(RelayProxyStart, ListensOnLoopbackAndRegistersUnderItsPort) {
    RelayLogCapture logs;
    Started s;
    ASSERT_TRUE(s.ok);
    const std::uint16_t port = s.relay.port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(logs.has(1, "RelayProxy: control relay on 127.0.0.1:" + std::to_string(port))) << logs.dump();

    // regex_match has to cover the whole string, so this also proves that the hello line carries
    // no line end; the clients in these tests add their own.
    EXPECT_TRUE(std::regex_match(s.hello(), std::regex("TWRELAY1 [0-9a-f]{32}"))) << s.hello();
    Started other;
    ASSERT_TRUE(other.ok);
    EXPECT_NE(other.hello(), s.hello()) << "every relay draws its own token";

    const RelayProxy::Status status = s.status();
    EXPECT_TRUE(status.found);
    EXPECT_TRUE(status.healthy);
    EXPECT_FALSE(status.aborted);
    EXPECT_FALSE(status.session_ended);
    EXPECT_FALSE(status.has_client);
    // The relay's only thread at this point is the accept thread. It is polled for because the
    // thread may not have been counted yet when start() returns.
    EXPECT_TRUE(eventually([&] { return s.status().active_threads == 1; })) << "the accept thread";
    EXPECT_TRUE(logs.wait_for("RelayProxy: accept loop started"));
}

// A lookup for a port without a relay answers with a default snapshot and an empty hello line, not
// with an error. Port 0 is also what a relay reports after a refused start, so asking with such a
// port must be harmless.
TEST(RelayProxyStart, NoRelayMeansEmptyAnswers) {
    for (std::uint16_t port : {std::uint16_t{0}, std::uint16_t{1}}) {
        const RelayProxy::Status status = RelayProxy::status_for_port(port);
        EXPECT_FALSE(status.found);
        EXPECT_FALSE(status.healthy);
        EXPECT_FALSE(status.session_ended);
        EXPECT_FALSE(status.aborted);
        EXPECT_FALSE(status.has_client);
        EXPECT_EQ(status.active_threads, 0);
        EXPECT_EQ(status.session_status, "");
        EXPECT_EQ(status.http_status, 0);
        EXPECT_EQ(RelayProxy::hello_line_for_port(port), "");
    }
}

// Both line ends are accepted and neither reaches the channel. The bytes behind the hello line
// hold one whole line and the start of a second, which shows that the relay forwards bytes as they
// came and does not wait for complete lines.
TEST(RelayProxyHello, AcceptedLinesAdmitTheClientAndPassTheBytesBehindThem) {
    const char* endings[] = {"\n", "\r\n"};
    for (const char* ending : endings) {
        RelayLogCapture logs;
        Started s;
        ASSERT_TRUE(s.ok);
        LocalClient client(s.relay.port());
        ASSERT_TRUE(client.connected());
        // The engine sends its first control line in the same write as the hello line.
        const std::string first = "{\"type\":\"auth\",\"token\":\"t\"}\n{\"type\":\"pi";
        ASSERT_TRUE(client.send(s.hello() + ending + first));
        // Waiting for the full byte count first makes the lookups at(0) below valid and means that
        // the client has already been admitted.
        ASSERT_TRUE(s.channel->wait_taken(first.size()));
        EXPECT_EQ(s.channel->attempts().at(0), first) << "one chunk, unchanged";
        EXPECT_EQ(s.channel->tokens_seen().at(0), std::string(kToken) + "|" + kSession);
        EXPECT_TRUE(logs.has("RelayProxy: control client connected (fd="));
        EXPECT_TRUE(s.status().has_client);
        // Two threads: the accept thread and the one serving this client.
        EXPECT_TRUE(eventually([&] { return s.status().active_threads == 2; }));
        EXPECT_FALSE(logs.has("refused")) << logs.dump();
    }
}

TEST(RelayProxyHello, RefusalsNameTheirReasonAndCloseTheConnection) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& hello)> bytes;
        bool close_after;
        const char* reason;
    };
    const Case cases[] = {
        {"one wrong byte",
         [](const std::string& h) {
             std::string w = h;
             // The prefix "TWRELAY1 " takes 9 characters, so index 20 is the twelfth hex digit.
             // Swapping it for another hex digit keeps length and form intact, and only a
             // comparison of the whole token can tell the difference.
             w[20] = w[20] == 'a' ? 'b' : 'a';
             return w + "\n";
         },
         false, "wrong hello line"},
        {"right token, wrong length", [](const std::string& h) { return h + "0\n"; }, false, "wrong hello line"},
        {"empty line", [](const std::string&) { return std::string("\n"); }, false, "wrong hello line"},
        {"129 bytes before the line feed", [](const std::string&) { return std::string(129, 'A'); }, false,
         "hello line too long"},
        {"closed first", [](const std::string& h) { return h.substr(0, 10); }, true, "closed before its hello line"},
    };
    // A fresh relay and capture for each row, so a log line or a thread left by one refusal cannot
    // satisfy the checks of the next.
    for (const auto& c : cases) {
        RelayLogCapture logs;
        Started s;
        ASSERT_TRUE(s.ok);
        LocalClient client(s.relay.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.bytes(s.hello())));
        // Only the sending side is shut, so the relay sees the end of the input while the client
        // can still observe the relay closing the connection.
        if (c.close_after) ::shutdown(client.fd(), SHUT_WR);
        const std::string line = std::string("RelayProxy: refused a local connection on the control relay (") + c.reason + ")";
        EXPECT_TRUE(logs.wait_for(line)) << c.name << "\n" << logs.dump();
        EXPECT_TRUE(logs.has(2, line)) << c.name;
        EXPECT_TRUE(client.wait_closed()) << c.name;
        EXPECT_TRUE(s.channel->attempts().empty()) << c.name << ": nothing reaches the service";
        EXPECT_FALSE(s.status().has_client) << c.name;
        // The count falls back to the accept thread alone: a refused connection must not leave its
        // thread behind.
        EXPECT_TRUE(eventually([&] { return s.status().active_threads == 1; })) << c.name;
    }
}

// Runs the hello time-out on a manual clock. The clock is installed before the relay starts and is
// declared first, so it is still there while the relay is being destroyed.
TEST(RelayProxyHello, ASilentConnectionIsRefusedAfterTwoSeconds) {
    clock::ManualClock manual;
    clock::ManualClockScope scope(manual);
    RelayLogCapture logs;
    Started s;
    ASSERT_TRUE(s.ok);
    LocalClient client(s.relay.port());
    ASSERT_TRUE(client.connected());
    // The connection's two seconds start when its thread does, at this clock reading or later.
    const std::string refusal = "RelayProxy: refused a local connection on the control relay (no hello line in time)";
    std::uint64_t advanced_ms = 0;
    while (advanced_ms < 10000 && !logs.has(refusal)) {
        manual.advance_ms(50);
        advanced_ms += 50;
        // Real time has to pass too, because the connection's thread wakes from its wait only at
        // intervals of up to kRelayPollMs (100 ms). Far from the limit 5 ms a step is enough; from
        // 1900 ms on, 150 ms lets the thread look at the clock before it is advanced again.
        logs.wait_for(refusal, std::chrono::milliseconds(advanced_ms < 1900 ? 5 : 150));
    }
    EXPECT_TRUE(logs.has(refusal)) << logs.dump();
    // A lower bound only. The thread may start after some steps were already made, which moves the
    // refusal later but never earlier: 40 steps of 50 ms are the least.
    EXPECT_GE(advanced_ms, 2000u) << "refused before its two seconds were up";
    EXPECT_TRUE(client.wait_closed());
}

// Fills the hello phase up to kMaxPendingConnections (8) and adds one more. No manual clock is
// installed, so the steps up to the eviction have to fit into the 2 s hello time-out, or the
// oldest client would be refused for being silent instead.
TEST(RelayProxyHello, ANinthPendingConnectionEvictsTheOldest) {
    RelayLogCapture logs;
    Started s;
    ASSERT_TRUE(s.ok);
    std::vector<std::unique_ptr<LocalClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<LocalClient>(s.relay.port()));
        ASSERT_TRUE(clients.back()->connected());
        // Accepted one after the other, so the queue keeps connection order.
        ASSERT_TRUE(eventually([&] { return s.status().active_threads == 2 + i; })) << i;
    }
    EXPECT_FALSE(logs.has("too many"));
    clients.push_back(std::make_unique<LocalClient>(s.relay.port()));
    EXPECT_TRUE(logs.wait_for("RelayProxy: refused a local connection on the control relay (evicted by newer local connections)"))
        << logs.dump();
    EXPECT_TRUE(logs.has(2, "RelayProxy: too many unauthenticated local connections - the oldest one is dropped"));
    EXPECT_EQ(logs.count("too many unauthenticated"), 1u);
    EXPECT_TRUE(clients[0]->wait_closed(std::chrono::seconds(1))) << "the oldest is the one dropped";
    // A short wait that is expected to run out: exactly one connection makes room, the second
    // oldest stays.
    EXPECT_FALSE(clients[1]->wait_closed(std::chrono::milliseconds(50)));

    // The survivors can still say hello; one does and is admitted.
    ASSERT_TRUE(clients[8]->send(s.hello() + "\n" + "x"));
    EXPECT_TRUE(s.channel->wait_taken(1));
    EXPECT_EQ(logs.count("evicted by newer"), 1u);
    EXPECT_EQ(logs.count("too many unauthenticated"), 1u);
}

// Stops a relay that has one admitted and one silent client, so both kinds of client thread have
// to end. The port is saved first because the later lookups go on after the handle is gone.
TEST(RelayProxyStop, StopsOnceEndsItsThreadsAndKeepsTheEntryUntilTheHandleGoes) {
    RelayLogCapture logs;
    auto s = std::make_unique<Started>();
    ASSERT_TRUE(s->ok);
    const std::uint16_t port = s->relay.port();
    LocalClient admitted(port);
    ASSERT_TRUE(admitted.send(s->hello() + "\n"));
    LocalClient pending(port);
    // Three threads: accept, admitted client, pending client. Stopping earlier could miss one of
    // them.
    ASSERT_TRUE(eventually([&] { return s->status().has_client && s->status().active_threads == 3; }));

    s->relay.stop();
    s->relay.stop();
    EXPECT_EQ(logs.count("RelayProxy: stopped"), 1u);
    EXPECT_TRUE(logs.has(0, "RelayProxy: stopped"));
    const RelayProxy::Status after = RelayProxy::status_for_port(port);
    EXPECT_TRUE(after.found) << "the entry stays until the handle is destroyed";
    EXPECT_FALSE(after.healthy);
    EXPECT_TRUE(admitted.wait_closed(std::chrono::seconds(2)));
    EXPECT_TRUE(pending.wait_closed(std::chrono::seconds(2)));
    EXPECT_TRUE(eventually([&] { return RelayProxy::status_for_port(port).active_threads == 0; }, std::chrono::seconds(2)))
        << "threads alive: " << RelayProxy::status_for_port(port).active_threads;
    EXPECT_TRUE(logs.wait_for("RelayProxy: accept loop stopped"));
    EXPECT_TRUE(logs.wait_for("RelayProxy: control client disconnected (fd="));

    LocalClient late(port);
    // Passes in either case: the connection is not made, or it is made and closed again within 300
    // ms.
    EXPECT_FALSE(late.connected() && !late.wait_closed(std::chrono::milliseconds(300)))
        << "nothing is accepted after a stop";

    s.reset();
    EXPECT_FALSE(RelayProxy::status_for_port(port).found);
    EXPECT_EQ(RelayProxy::hello_line_for_port(port), "");
}

// The handle's destructor does the work of stop(). The stop line and the removed entry are checked
// at once because both are done when the scope ends; the accept thread's own last line is awaited,
// since that thread may outlive the handle.
TEST(RelayProxyStop, DestroyingARunningHandleStopsIt) {
    RelayLogCapture logs;
    std::uint16_t port = 0;
    {
        Started s;
        ASSERT_TRUE(s.ok);
        port = s.relay.port();
    }
    EXPECT_TRUE(logs.has("RelayProxy: stopped"));
    EXPECT_FALSE(RelayProxy::status_for_port(port).found);
    EXPECT_TRUE(logs.wait_for("RelayProxy: accept loop stopped"));
}

}  // namespace
}  // namespace tw
