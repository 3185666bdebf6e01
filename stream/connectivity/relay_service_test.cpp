// The control relay over the service's API (SaasRelayChannel) against the
// service simulator's control bridge and the agent simulator: bytes both ways
// unchanged, and the service's failure classes (refusals, unknown and ended
// sessions, answers lost or late) as the relay and its status report them.
#include <gtest/gtest.h>

#include <memory>

#include "connectivity/relay_proxy.h"
#include "connectivity/saas_relay_channel.h"
#include "sim/agent/agent_control.h"
#include "sim/service/control_bridge.h"
#include "sim/service/service_sim.h"
#include "testing/relay_test_support.h"

namespace tw {
namespace {

// Bounded waits, generous for a loaded machine under a sanitizer.
constexpr int kWaitMs = 15000;

using sim::Answer;
using test::eventually;
using test::LocalClient;
using test::RelayLogCapture;

// The one session the bridge knows and the account token the service expects. A test that needs an
// unknown session passes another id to start_relay().
constexpr const char* kSessionId = "sess-b1";
constexpr const char* kAccount = "acct-b1";

// Wires up the whole path: local client, relay, service simulator with its control bridge, agent
// simulator. A test calls start_relay() first and admit() after it, since admit() needs the
// relay's port and its log capture. Faults are queued at the service or the bridge and then judged
// at both ends and in the log.
class RelayOverService : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("no_proxy", "*", 1);
        ::setenv("NO_PROXY", "*", 1);
        // The order matters: the agent must be running before its port can be given to the bridge,
        // and the bridge is built on a service that already exists.
        agent = std::make_unique<sim::AgentControl>(sim::AgentControlOptions{});
        ASSERT_TRUE(agent->start());
        service = std::make_unique<sim::ServiceSim>();
        bridge = std::make_unique<sim::ControlBridge>(*service);
        bridge->add_session(kSessionId, "127.0.0.1", agent->port());
        ASSERT_TRUE(service->start());
        service->set_expected_token(kAccount);
    }
    // The relay is still running here and stops only when the fixture's members are destroyed.
    // Clearing the callback first keeps the lines of that stop from being delivered through it.
    void TearDown() override { relay_log_callback.store(nullptr); }

    // Starts the fixture's relay; once per test, because a running relay refuses a second start.
    // The callback is cleared before the new capture is made, so the capture begins without an
    // earlier sink.
    bool start_relay(const std::string& session_id = kSessionId) {
        auto channel = make_saas_relay_channel(service->host_text(), false);
        // The engine's log sink is not what these tests look at.
        relay_log_callback.store(nullptr);
        logs = std::make_unique<RelayLogCapture>();
        return relay.start(channel, kAccount, session_id);
    }
    // Connects a client and waits until it is past its hello phase. The number of "connected"
    // lines is compared with the number before, so this also works for a second client while the
    // first one's line is still in the log. After a time-out the client is returned all the same,
    // and the test fails at its next step.
    std::unique_ptr<LocalClient> admit() {
        const std::size_t before = logs->count("RelayProxy: control client connected");
        auto client = std::make_unique<LocalClient>(relay.port());
        client->send(RelayProxy::hello_line_for_port(relay.port()) + "\n");
        eventually([&] { return logs->count("RelayProxy: control client connected") > before; });
        return client;
    }
    // Counts the agent's lines that equal `text` in full, given without the line feed. Tests use
    // it to tell "arrived" from "arrived exactly once".
    std::size_t lines_with(const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : agent->lines()) n += l.text == text ? 1 : 0;
        return n;
    }
    RelayProxy::Status status() const { return RelayProxy::status_for_port(relay.port()); }

    std::unique_ptr<sim::AgentControl> agent;
    std::unique_ptr<sim::ServiceSim> service;
    std::unique_ptr<sim::ControlBridge> bridge;
    std::unique_ptr<RelayLogCapture> logs;
    // Declared last and so destroyed first: the relay stops while the capture, the bridge, the
    // service and the agent still exist.
    RelayProxy relay;
};

// Compares byte streams and not single requests, because the relay may cut or join chunks as it
// likes as long as order and content hold.
TEST_F(RelayOverService, BytesCrossUnchangedBothWays) {
    ASSERT_TRUE(start_relay());
    auto client = admit();
    std::string sent;
    for (int i = 0; i < 25; ++i) {
        const std::string line = "{\"n\":" + std::to_string(i) + ",\"type\":\"client_punch\"}\n";
        ASSERT_TRUE(client->send(line));
        sent += line;
    }
    ASSERT_TRUE(bridge->wait_for_bytes_to_agent(kSessionId, sent.size(), std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(bridge->bytes_to_agent(kSessionId), sent);
    ASSERT_TRUE(agent->wait_for_type("client_punch", 25, kWaitMs));

    // The explicit length 5 keeps the leading NUL byte, which would otherwise end the literal.
    // NUL, 0x80 and 0xff are not JSON text and "tail" has no line end, so a relay that treated the
    // data as text or as lines would fail here.
    const std::string back = std::string("{\"type\":\"pong\"}\n") + std::string("\x00\x80\xff\r\n", 5) + "tail";
    agent->send_raw(back);
    // The agent answered the first line too; everything it sent arrives, in order and unchanged.
    ASSERT_TRUE(eventually([&] {
        const std::string all = bridge->bytes_from_agent(kSessionId);
        // Only the end is compared, since the agent's own answers come before these bytes in the
        // same stream.
        return all.size() >= back.size() && all.compare(all.size() - back.size(), back.size(), back) == 0;
    })) << logs->dump();
    const std::string all = bridge->bytes_from_agent(kSessionId);
    EXPECT_EQ(client->receive(all.size()), all);
    EXPECT_EQ(all.rfind("{\"audio_key\"", 0), 0u) << "the agent's answer to the first line comes first";
    EXPECT_TRUE(status().healthy);
    // All 25 lines went over a single connection to the agent.
    EXPECT_EQ(bridge->agent_connections(kSessionId), 1);
}

// A 503 is a clear refusal: the service did not take the chunk, so sending it again cannot double
// it.
TEST_F(RelayOverService, ARefusedWriteIsSentAgainAndArrivesOnce) {
    ASSERT_TRUE(start_relay());
    auto client = admit();
    service->push_answer(sim::kControlWrite, Answer::json(503, R"({"error":{"message":"busy"}})"));
    ASSERT_TRUE(client->send("{\"type\":\"request_idr\"}\n"));
    ASSERT_TRUE(agent->wait_for_type("request_idr", 1, kWaitMs));
    ASSERT_TRUE(client->send("{\"type\":\"ping\",\"ts\":1}\n"));
    ASSERT_TRUE(agent->wait_for_type("ping", 1, kWaitMs));
    EXPECT_EQ(lines_with("{\"type\":\"request_idr\"}"), 1u);
    // Three requests: the refused write, its repetition and the ping. A fourth would mean a
    // needless repetition.
    EXPECT_EQ(service->requests_for(sim::kControlWrite).size(), 3u);
    EXPECT_TRUE(logs->has("http=503) — sending the chunk again in 50 ms")) << logs->dump();
}

// Runs the same test for each way in which the answer to a write can get lost although the bytes
// were delivered.
class LostWriteAnswer : public RelayOverService, public ::testing::WithParamInterface<sim::WriteFault> {};

// Without an answer the relay cannot know whether the bytes arrived, and a repetition could
// deliver them twice. So it closes the client instead of sending again, and only that client: the
// relay itself stays healthy.
TEST_P(LostWriteAnswer, TheBytesArriveOnceAndTheClientIsClosed) {
    ASSERT_TRUE(start_relay());
    auto client = admit();
    ASSERT_TRUE(client->send("{\"type\":\"warmup\"}\n"));  // the kept connection is in use from here on
    ASSERT_TRUE(agent->wait_for_type("warmup", 1, kWaitMs));
    // Set after the warm-up has arrived, so the fault hits the settings line and not the first
    // write.
    bridge->push_write_fault(kSessionId, GetParam());
    ASSERT_TRUE(client->send("{\"type\":\"set_settings\",\"bitrate\":9000}\n"));
    EXPECT_TRUE(client->wait_closed(std::chrono::milliseconds(kWaitMs))) << "the client learns that its stream broke";
    EXPECT_TRUE(logs->has("RelayProxy: control_write got no answer (client fd ")) << logs->dump();
    ASSERT_TRUE(agent->wait_for_type("set_settings", 1, kWaitMs));
    // Leaves time for a wrong second copy to show up; the first repetition of a refused chunk
    // would come after 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(lines_with("{\"type\":\"set_settings\",\"bitrate\":9000}"), 1u) << "arrived exactly once";
    EXPECT_TRUE(status().healthy) << "the relay serves the engine's next connection";
    auto next = admit();
    ASSERT_TRUE(next->send("{\"type\":\"again\"}\n"));
    EXPECT_TRUE(agent->wait_for_type("again", 1, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LostWriteAnswer,
    ::testing::Values(sim::WriteFault{sim::WriteFault::Kind::DropAnswer, 0},
                      // past the channel's 4 s transport time-out
                      sim::WriteFault{sim::WriteFault::Kind::DelayAnswer, 4500}),
    [](const ::testing::TestParamInfo<sim::WriteFault>& info) {
        // gtest builds the test names from these strings, so they must be unique and hold only
        // letters, digits or underscores.
        return info.param.kind == sim::WriteFault::Kind::DropAnswer ? std::string("Dropped") : std::string("Late");
    });

// Three different read failures in a row: no answer, an answer after the time-out and a 500 with a
// body that is not JSON. They count as 1, 2 and 3 of the 10 that kReadErrorLimit allows, so the
// relay goes on and the pong still arrives.
TEST_F(RelayOverService, ReadsThatFailOrComeLateAreTransient) {
    ASSERT_TRUE(start_relay());
    Answer late = Answer::json(204, "");
    late.delay_ms = 4500;  // past the channel's 4 s transport time-out
    // Queued before the client is admitted, so the answers are in place and in this order when its
    // reads begin.
    service->push_answer(sim::kControlRead, Answer::drop());
    service->push_answer(sim::kControlRead, late);
    service->push_answer(sim::kControlRead, Answer::json(500, "<html>down</html>"));
    auto client = admit();
    ASSERT_TRUE(client->send("{\"type\":\"ping\",\"ts\":5}\n"));
    ASSERT_TRUE(agent->wait_for_type("ping", 1, kWaitMs));
    // The agent's pong waits at the service until the failed reads are behind the relay.
    EXPECT_EQ(client->receive(1, std::chrono::milliseconds(kWaitMs)).substr(0, 1), "{") << logs->dump();
    EXPECT_TRUE(logs->has("RelayProxy: control read failed (http=0 WinHttpReceiveResponse failed (")) << logs->dump();
    EXPECT_TRUE(logs->has("— 2/10 consecutive"));
    EXPECT_TRUE(logs->has("RelayProxy: control read failed (http=500 HTTP 500) — 3/10 consecutive"));
    EXPECT_TRUE(status().healthy);
}

// Unlike the failed reads above, a 404 ends the relay at the first answer. The entry stays
// registered, so its status can still report why: found, but aborted and no longer healthy.
TEST_F(RelayOverService, AnUnknownSessionAbortsWith404) {
    ASSERT_TRUE(start_relay("sess-unknown"));
    auto client = admit();
    EXPECT_TRUE(client->wait_closed(std::chrono::milliseconds(kWaitMs)));
    EXPECT_TRUE(logs->has("RelayProxy: control read rejected with 404 (unknown session, status=missing) — session is no "
                          "longer active; aborting relay"))
        << logs->dump();
    const RelayProxy::Status s = status();
    EXPECT_TRUE(s.found);
    EXPECT_FALSE(s.healthy);
    EXPECT_TRUE(s.aborted);
    EXPECT_TRUE(s.session_ended);
    EXPECT_EQ(s.http_status, 404);
    EXPECT_EQ(s.session_status, "missing");
}

TEST_F(RelayOverService, AnEndedSessionAbortsWith409AndItsStatus) {
    ASSERT_TRUE(start_relay());
    auto client = admit();
    // A completed exchange first, which proves that the session worked before it is ended.
    ASSERT_TRUE(client->send("{\"type\":\"ping\",\"ts\":1}\n"));
    ASSERT_TRUE(agent->wait_for_type("ping", 1, kWaitMs));
    bridge->end_session(kSessionId, "completed", "session over");
    EXPECT_TRUE(client->wait_closed(std::chrono::milliseconds(kWaitMs)));
    EXPECT_TRUE(logs->has("RelayProxy: control read rejected with 409 (session over, status=completed) — session is "
                          "no longer active; aborting relay"))
        << logs->dump();
    const RelayProxy::Status s = status();
    EXPECT_TRUE(s.session_ended);
    EXPECT_TRUE(s.aborted);
    EXPECT_EQ(s.http_status, 409);
    EXPECT_EQ(s.session_status, "completed");
    // The abort ends the accept thread as well, without a call to stop().
    EXPECT_TRUE(eventually([&] { return status().active_threads == 0; }));
}

}  // namespace
}  // namespace tw
