// The kept connection against the service simulator: reuse of one transport
// connection (seen in the simulator's connection ids), the drop after an
// exchange without answer, the error texts, and the headers it sends.
#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <string>

#include "connectivity/kept_connection.h"
#include "sim/service/service_sim.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using sim::Answer;

// GoogleTest builds a new fixture object for each test, so the simulator's request log and
// connection count start from zero and the tests can assert exact totals.
class KeptConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Rows of our own, the way a component adds endpoints to the simulator.
        sim_.add_route({"test_write", "POST", "/api/test/[^/]+/write", Answer::json(200, ""), nullptr});
        sim_.add_route({"test_read", "GET", "/api/test/[^/]+/read", Answer::json(200, "data"), nullptr});
        ASSERT_TRUE(sim_.start());
    }

    struct Exchange {
        std::string body;
        // request() sets the status to 0 before anything else, so a -1 seen in a test would mean
        // the call never reached it.
        std::int32_t status = -1;
        std::string error;
    };

    Exchange post(KeptConnection& c, std::string_view bytes, std::string_view token = "tok") {
        Exchange e;
        e.body = c.request(true, "/api/test/s1/write", bytes, token, e.status, e.error);
        return e;
    }
    Exchange read(KeptConnection& c) {
        Exchange e;
        e.body = c.request(false, "/api/test/s1/read?timeout=1", "", "tok", e.status, e.error);
        return e;
    }

    sim::ServiceSim sim_;
};

TEST_F(KeptConnectionTest, ReusesOneConnectionAcrossRequests) {
    KeptConnection c(sim_.host_text(), false, 2000);
    // Five rounds of one write and one read make the 10 requests expected below, all on a single
    // connection. Mixing both verbs shows that they share it.
    for (int i = 0; i < 5; ++i) {
        const Exchange w = post(c, "abc");
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.error, "");
        const Exchange r = read(c);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "data");
    }
    EXPECT_EQ(sim_.requests().size(), 10u);
    EXPECT_EQ(sim_.connection_count(), 1u);
    EXPECT_TRUE(c.connect != nullptr);
}

// Three reads: the first opens a connection, the second hangs on that same connection until the
// time-out, and the third has to open another. The log holds all three because the hung request
// did reach the simulator; only its answer was missing.
TEST_F(KeptConnectionTest, TimeoutGivesStatusZeroAndTheNextRequestReconnects) {
    KeptConnection c(sim_.host_text(), false, 900);
    EXPECT_EQ(read(c).status, 200);
    sim_.push_answer("test_read", Answer::hang());
    const auto t0 = std::chrono::steady_clock::now();
    const Exchange timed_out = read(c);
    // The bound is far above 900 ms so that a slow machine does not fail the test, yet it still
    // catches a wait without end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the 900 ms time-out did not end the wait";
    EXPECT_EQ(timed_out.status, 0);
    EXPECT_EQ(timed_out.body, "");
    EXPECT_EQ(timed_out.error, "WinHttpReceiveResponse failed (28)");
    EXPECT_TRUE(c.connect == nullptr) << "a connection without answer must be dropped";
    const Exchange again = read(c);
    EXPECT_EQ(again.status, 200);
    const auto log = sim_.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].connection_id, log[1].connection_id);
    EXPECT_NE(log[2].connection_id, log[1].connection_id);
}

// The pushed answers are used up in order, 404 and then 503, after which the route's own 200
// applies. The 404 body comes back as the answer while the error text stays empty, because that
// text is for failures of the transport. One connection serves all three posts.
TEST_F(KeptConnectionTest, ErrorStatusKeepsTheConnection) {
    KeptConnection c(sim_.host_text(), false, 2000);
    sim_.push_answer("test_write", Answer::json(404, R"({"error":{"message":"gone"}})"));
    sim_.push_answer("test_write", Answer::json(503, ""));
    const Exchange a = post(c, "x");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, R"({"error":{"message":"gone"}})");
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(post(c, "y").status, 503);
    EXPECT_EQ(post(c, "z").status, 200);
    EXPECT_EQ(sim_.connection_count(), 1u);
}

// The request goes out and only the answer is missing, so the text names the receive step. Status
// 0 makes request() close the connection, which is why the second post brings the count to 2.
TEST_F(KeptConnectionTest, DroppedAnswerGivesTheReceiveText) {
    KeptConnection c(sim_.host_text(), false, 2000);
    sim_.push_answer("test_write", Answer::drop());
    const Exchange e = post(c, "x");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.error, "WinHttpReceiveResponse failed (52)");
    EXPECT_EQ(post(c, "x").status, 200);
    EXPECT_EQ(sim_.connection_count(), 2u);
}

TEST_F(KeptConnectionTest, RefusedConnectionGivesTheSendText) {
    std::string dead;
    {
        // This simulator lives just long enough to yield a host text; once the block ends, nothing
        // should be listening there.
        sim::ServiceSim gone;
        ASSERT_TRUE(gone.start());
        dead = gone.host_text();
    }
    KeptConnection c(dead, false, 2000);
    const Exchange e = post(c, "x");
    EXPECT_EQ(e.status, 0);
    // The text names the send step: connecting only prepares the handle, and the refusal shows
    // when the request is sent.
    EXPECT_EQ(e.error, "WinHttpSendRequest failed (7)");
    EXPECT_TRUE(c.connect == nullptr);
}

TEST_F(KeptConnectionTest, HostTextFailures) {
    struct Case {
        std::string host;
        const char* error;
    };
    // The first two cases stop at the host check in open(), ":8443" because it has a port but no
    // host. The others have a host part and are turned down by the connect step, so the two texts
    // tell which step refused.
    const Case cases[] = {
        {":8443", "empty backend host"},
        {"", "empty backend host"},
        {"evil@127.0.0.1:80", "WinHttpConnect failed (3)"},
        {"127.0.0.1/x", "WinHttpConnect failed (3)"},
        {"127.0.0.1\\x", "WinHttpConnect failed (3)"},
        {"a b", "WinHttpConnect failed (3)"},
    };
    for (const Case& c : cases) {
        // A new object for each case, so no open connection carries over from the one before.
        KeptConnection kc(c.host, false, 2000);
        const Exchange e = post(kc, "x");
        EXPECT_EQ(e.status, 0) << c.host;
        EXPECT_EQ(e.error, c.error) << c.host;
        EXPECT_EQ(e.body, "") << c.host;
    }
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(KeptConnectionTest, HeadersAndBinaryBodyOnTheWire) {
    KeptConnection c(sim_.host_text(), false, 2000);
    // The length is given because the text starts with a zero byte, which would otherwise end it
    // at once: 3 bytes, 7 of JSON and 2 for the line end make 12.
    const std::string bytes("\x00\x01\xff{\"a\":1}\r\n", 12);
    post(c, bytes);
    post(c, "x", "");
    read(c);
    const auto log = sim_.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].body, bytes);
    EXPECT_EQ(log[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(log[0].header("Content-Length"), "12");
    EXPECT_EQ(log[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(log[0].header("User-Agent"), "TarnwhistleLauncher/1.0");
    EXPECT_EQ(log[0].headers.size(), 5u);  // Host, User-Agent, Content-Type, Content-Length, Authorization
    EXPECT_FALSE(log[1].has_header("Authorization"));
    // An empty token leaves out the whole Authorization header instead of sending an empty one: 5
    // headers less 1.
    EXPECT_EQ(log[1].headers.size(), 4u);
    EXPECT_EQ(log[2].target, "/api/test/s1/read?timeout=1");
    EXPECT_FALSE(log[2].has_header("Content-Type"));
    EXPECT_EQ(log[2].headers.size(), 3u);  // Host, User-Agent, Authorization
}

TEST_F(KeptConnectionTest, TokenWithLineBreakIsNeverSent) {
    KeptConnection c(sim_.host_text(), false, 2000);
    // Sent as it stands, the line break would end the Authorization header and turn the rest into
    // a header of its own. The send step refuses it, so the simulator's log stays empty.
    const Exchange e = post(c, "x", "tok\r\nX-Injected: 1");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.error, "WinHttpSendRequest failed (43)");
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(KeptConnectionTest, CloseDropsBothHandles) {
    KeptConnection c(sim_.host_text(), false, 2000);
    post(c, "x");
    // Checked first, so that the two checks after close() show a change and not handles that were
    // never set.
    ASSERT_TRUE(c.session && c.connect);
    c.close();
    EXPECT_FALSE(c.session);
    EXPECT_FALSE(c.connect);
    // A closed object stays usable: request() finds no connection and opens the second one counted
    // below.
    post(c, "x");
    EXPECT_EQ(sim_.connection_count(), 2u);
}

}  // namespace
}  // namespace tw
