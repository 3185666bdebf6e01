// A session's control connection through the local control relay, the
// service simulator's control bridge and the agent simulator: the same lines
// reach the agent as in a direct session, the session ends the same way, a
// relay that cannot start leaves the session dialing directly, the service's
// end of the session is a rollback, and the exit path counts the relay's threads.
#include "main/session_relay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <numeric>
#include <vector>

#include "common/session_workers.h"
#include "common/status_lines.h"
#include "connectivity/relay_log.h"
#include "connectivity/relay_lookup.h"
#include "session/control_messages.h"
#include "session/diagnostics.h"
#include "session/launcher.h"
#include "sim/agent/agent_control.h"
#include "sim/service/control_bridge.h"
#include "sim/service/service_sim.h"
#include "testing/launcher_test_support.h"
#include "testing/log_capture_for_test.h"

namespace tw {
namespace {

// Bounded waits, generous for a loaded machine under a sanitizer.
constexpr int kWaitMs = 15000;

using test::eventually;

constexpr const char* kSessionId = "sess-7f3a";
constexpr const char* kAccount = "acct-91c";

int counted_session_workers() {
    auto& registry = session_worker_counters();
    std::lock_guard lock(registry.mutex);
    int total = 0;
    for (const auto& counter : registry.counters) total += counter();
    return total;
}

class RelaySession : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("no_proxy", "*", 1);
        ::setenv("NO_PROXY", "*", 1);
        ::unsetenv("TW_DIRECT_CONTROL");
        ::unsetenv("TW_AUDIO_PARITY");
        clear_last_handshake_failure();
    }
    void TearDown() override { relay_log_callback.store(nullptr); }

    // The agent simulator, and the service simulator bridging the session to it.
    void start_sims(sim::AgentControlOptions o = {}) {
        agent = std::make_unique<sim::AgentControl>(o);
        ASSERT_TRUE(agent->start());
        service = std::make_unique<sim::ServiceSim>();
        bridge = std::make_unique<sim::ControlBridge>(*service);
        bridge->add_session(kSessionId, "127.0.0.1", agent->port());
        ASSERT_TRUE(service->start());
        service->set_expected_token(kAccount);
    }

    ConnectionParams session_params() const {
        ConnectionParams p = test::agent_params(agent->port());
        p.backend_host = service->host_text();
        p.tls = false;
        p.account_token = kAccount;
        p.session_id = kSessionId;
        return p;
    }

    std::unique_ptr<Launcher> new_launcher() {
        auto launcher = std::make_unique<Launcher>();
        launcher->set_handshake_settings(test::scaled_settings(1.0));
        launcher->relay = relay_proxy_lookup();
        return launcher;
    }

    // The lines a scripted session sends besides its pings and statistics.
    static void run_script(Launcher& launcher) {
        launcher.send_control(set_settings_message(12000));
        launcher.send_control(request_idr_message());
        launcher.send_control(set_settings_message(8000));
    }

    std::vector<std::string> lines_except_timed(const sim::AgentControl& a) const {
        std::vector<std::string> out;
        for (const auto& l : a.lines()) {
            if (l.type != "ping" && l.type != "stats") out.push_back(l.text);
        }
        return out;
    }

    // Stops the relay and waits for its detached threads to end, so none of
    // them still logs while the fixture puts the engine's logger back.
    static void end_relay(RelayProxy& relay) {
        const std::uint16_t port = relay.port();
        relay.stop();
        EXPECT_TRUE(eventually([&] { return relay_proxy_worker_count(port) == 0; }, std::chrono::seconds(6)))
            << relay_proxy_worker_count(port);
    }

    test::LogCapture logs;
    std::unique_ptr<sim::AgentControl> agent;
    std::unique_ptr<sim::ServiceSim> service;
    std::unique_ptr<sim::ControlBridge> bridge;
};

TEST_F(RelaySession, ControlLinesThroughTheRelayMatchADirectSession) {
    // Direct.
    start_sims();
    std::vector<std::string> direct_lines;
    {
        auto launcher = new_launcher();
        ASSERT_TRUE(launcher->connect(session_params(), nullptr));
        run_script(*launcher);
        ASSERT_TRUE(agent->wait_for_type("set_settings", 2, kWaitMs));
        launcher->end_session();
        ASSERT_TRUE(agent->wait_for_type("end_session", 1, kWaitMs));
        launcher->shutdown();
        direct_lines = lines_except_timed(*agent);
    }
    EXPECT_TRUE(service->requests_for(sim::kControlWrite).empty());

    // Through the relay.
    start_sims();
    ConnectionParams params = session_params();
    RelayProxy relay;
    ASSERT_TRUE(start_session_relay(params, relay));
    EXPECT_EQ(params.control_host, "127.0.0.1");
    EXPECT_EQ(params.relay_port, relay.port());
    EXPECT_TRUE(logs.has("Session: control via relay proxy 127.0.0.1:" + std::to_string(relay.port())));
    auto launcher = new_launcher();
    ASSERT_TRUE(launcher->connect(params, nullptr));
    EXPECT_TRUE(logs.has("Launcher: control via the relay proxy 127.0.0.1:" + std::to_string(relay.port())));
    run_script(*launcher);
    ASSERT_TRUE(agent->wait_for_type("set_settings", 2, kWaitMs));
    // Pongs come back through the relay: the round trip gets measured.
    EXPECT_TRUE(eventually([&] { return launcher->client_stats().rtt_ms > 0.0f; }, std::chrono::milliseconds(kWaitMs)));
    launcher->end_session();
    ASSERT_TRUE(agent->wait_for_type("end_session", 1, kWaitMs));
    launcher->shutdown();

    EXPECT_EQ(lines_except_timed(*agent), direct_lines);
    EXPECT_EQ(agent->auth_mismatches(), 0);
    EXPECT_EQ(agent->connections_accepted(), 1);
    // What the agent parsed is exactly what the service passed on: whole lines, none merged, none repeated.
    std::string rebuilt;
    for (const auto& l : agent->lines()) rebuilt += l.text + "\n";
    EXPECT_EQ(bridge->bytes_to_agent(kSessionId), rebuilt);
    for (const auto& l : agent->lines()) {
        const auto j = nlohmann::json::parse(l.text, nullptr, false);
        EXPECT_TRUE(j.is_object() && j.contains("type")) << "damaged line: " << l.text;
    }
    EXPECT_EQ(rebuilt.find("TWRELAY1"), std::string::npos) << "the hello line stays on this machine";
    for (const auto& r : service->requests_for(sim::kControlWrite)) {
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kAccount);
    }
    end_relay(relay);
}

TEST_F(RelaySession, TheAgentEndingTheControlChannelEndsTheSessionAsInADirectOne) {
    for (const bool via_relay : {false, true}) {
        start_sims();
        ConnectionParams params = session_params();
        RelayProxy relay;
        if (via_relay) {
            ASSERT_TRUE(start_session_relay(params, relay));
        }
        auto launcher = new_launcher();
        ASSERT_TRUE(launcher->connect(params, nullptr)) << via_relay;
        ASSERT_TRUE(agent->wait_for_type("ping", 1, kWaitMs));
        agent->close_connections();
        EXPECT_TRUE(eventually([&] { return !launcher->is_running(); }, std::chrono::seconds(8))) << via_relay;
        EXPECT_EQ(launcher->end_reason(), Launcher::kEndControlClosed) << via_relay;
        launcher->shutdown();
        if (via_relay) {
            const RelayProxy::Status s = RelayProxy::status_for_port(relay.port());
            EXPECT_TRUE(s.session_ended);
            EXPECT_EQ(s.http_status, 409);
            EXPECT_EQ(s.session_status, "ended");
            EXPECT_TRUE(logs.has("RelayProxy: control read rejected with 409 (the agent closed the control channel, "
                                 "status=ended) — session is no longer active; aborting relay"));
            end_relay(relay);
        }
    }
}

TEST_F(RelaySession, ASessionTheServiceEndedIsARollbackWithoutRetry) {
    start_sims();
    bridge->end_session(kSessionId, "expired", "session expired");
    ConnectionParams params = session_params();
    RelayProxy relay;
    ASSERT_TRUE(start_session_relay(params, relay));
    auto launcher = new_launcher();
    EXPECT_FALSE(launcher->connect(params, nullptr));
    const HandshakeFailureInfo failure = read_last_handshake_failure();
    EXPECT_EQ(failure.kind, HandshakeFailure::Rollback);
    EXPECT_EQ(failure.attempts, 1);
    EXPECT_EQ(handshake_exit_code(failure.kind), 2);
    const RelayProxy::Status s = RelayProxy::status_for_port(relay.port());
    EXPECT_TRUE(s.found);
    EXPECT_FALSE(s.healthy);
    EXPECT_TRUE(s.aborted);
    EXPECT_TRUE(s.session_ended);
    EXPECT_EQ(agent->connections_accepted(), 0) << "nothing reached the agent";
    EXPECT_TRUE(logs.has("RelayProxy: control write rejected with 409") ||
                logs.has("RelayProxy: control read rejected with 409 (session expired, status=expired)"));

    // A second connect does not dial a relay that gave up.
    clear_last_handshake_failure();
    auto again = new_launcher();
    EXPECT_FALSE(again->connect(params, nullptr));
    EXPECT_EQ(read_last_handshake_failure().attempts, 0);
    EXPECT_TRUE(logs.has("Launcher: handshake attempt 1 skipped (rollback) - the relay proxy is no longer usable; not dialing it"));
    end_relay(relay);
}

TEST_F(RelaySession, ARelayThatCannotStartLeavesTheSessionDialingDirectly) {
    start_sims();
    ConnectionParams params = session_params();
    // No descriptor left for the relay's listener: its socket call fails for real.
    // The simulators' threads may free a descriptor between the filling and the
    // relay's socket call; then the relay starts, and the test tries again.
    // UBSan checks an object's dynamic type the first time it meets the type,
    // and that check writes the object's vtable into a pipe of its own to see
    // that it can be read; with every descriptor taken it gets no pipe and
    // reports a live object as one with an invalid vptr. So a relay is first
    // started and stopped with descriptors to spare: the start that fails
    // below then meets only types already checked (UBSan keeps them).
    {
        ConnectionParams warm = session_params();
        RelayProxy warm_relay;
        ASSERT_TRUE(start_session_relay(warm, warm_relay));
        end_relay(warm_relay);
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::unique_ptr<RelayProxy> relay;
    bool started = true;
    for (int attempt = 0; attempt < 10 && started; ++attempt) {
        if (relay) end_relay(*relay);
        relay = std::make_unique<RelayProxy>();
        params = session_params();
        int lowest_free = 0;
        while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free + 16);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        // Every slot under the limit taken.
        std::vector<int> fillers;
        for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
        started = start_session_relay(params, *relay);
        for (int fd : fillers) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    ASSERT_FALSE(started);
    EXPECT_TRUE(logs.has("RelayProxy: socket failed: "));
    EXPECT_TRUE(logs.has("Session: relay unavailable - dialing directly"));
    EXPECT_EQ(params.control_host, "");
    EXPECT_EQ(params.relay_port, 0);

    auto launcher = new_launcher();
    ASSERT_TRUE(launcher->connect(params, nullptr));
    EXPECT_FALSE(logs.has("Launcher: control via the relay proxy"));
    EXPECT_EQ(agent->lines().at(0).text.rfind("{\"bitrate\"", 0), 0u) << "the auth line first, no hello line";
    EXPECT_TRUE(service->requests_for(sim::kControlWrite).empty());
    launcher->shutdown();
}

TEST_F(RelaySession, NoRelayWithoutABackendSessionOrWithAControlHostOfItsOwn) {
    start_sims();
    struct Case {
        const char* name;
        std::function<void(ConnectionParams&)> change;
        bool warned;
    };
    const Case cases[] = {
        {"control host given", [](ConnectionParams& p) { p.control_host = "10.0.0.5"; }, false},
        {"no backend", [](ConnectionParams& p) { p.backend_host.clear(); }, false},
        {"no account token", [](ConnectionParams& p) { p.account_token.clear(); }, false},
        {"no session id", [](ConnectionParams& p) { p.session_id.clear(); }, false},
    };
    for (const auto& c : cases) {
        ConnectionParams p = session_params();
        c.change(p);
        const ConnectionParams before = p;
        RelayProxy relay;
        EXPECT_FALSE(start_session_relay(p, relay)) << c.name;
        EXPECT_EQ(p.control_host, before.control_host) << c.name;
        EXPECT_EQ(p.relay_port, 0) << c.name;
        EXPECT_EQ(relay.port(), 0) << c.name;
    }
    EXPECT_FALSE(logs.has("relay unavailable"));
}

TEST_F(RelaySession, TheExitPathCountsTheRelayThreadsUntilTheyEnd) {
    start_sims();
    ConnectionParams params = session_params();
    const int before = counted_session_workers();
    auto relay = std::make_unique<RelayProxy>();
    ASSERT_TRUE(start_session_relay(params, *relay));
    const std::uint16_t port = relay->port();
    auto launcher = new_launcher();
    ASSERT_TRUE(launcher->connect(params, nullptr));
    // The accept thread and the session's client thread.
    EXPECT_TRUE(eventually([&] { return relay_proxy_worker_count(port) == 2; })) << relay_proxy_worker_count(port);
    EXPECT_EQ(counted_session_workers() - before, 2);
    launcher->end_session();
    launcher->shutdown();
    relay->stop();
    // The client thread ends once its reader's long poll in flight has returned.
    EXPECT_TRUE(eventually([&] { return relay_proxy_worker_count(port) == 0; }, std::chrono::seconds(3)))
        << relay_proxy_worker_count(port);
    EXPECT_EQ(counted_session_workers(), before);
}

TEST_F(RelaySession, TheExitPathWaitsForTheRelayThreadsWithinItsBound) {
    struct Case {
        const char* name;
        sim::Answer last_read;  // what the service does with the read in flight at the stop
        ProcessEnd end;
    };
    sim::Answer slow = sim::Answer::json(204, "");
    slow.delay_ms = 1200;
    const Case cases[] = {
        {"read returns late", slow, ProcessEnd::Normal},
        // Held until the channel's 4 s transport time-out: longer than the exit path waits.
        {"read never answered", sim::Answer::hang(), ProcessEnd::AtOnce},
    };
    for (const auto& c : cases) {
        start_sims();
        ConnectionParams params = session_params();
        RelayProxy relay;
        ASSERT_TRUE(start_session_relay(params, relay)) << c.name;
        const std::uint16_t port = relay.port();
        auto launcher = new_launcher();
        ASSERT_TRUE(launcher->connect(params, nullptr)) << c.name;
        const std::size_t reads = service->requests_for(sim::kControlRead).size();
        service->push_answer(sim::kControlRead, c.last_read);
        ASSERT_TRUE(service->wait_for_requests(sim::kControlRead, reads + 1, std::chrono::seconds(3))) << c.name;
        launcher->shutdown();
        relay.stop();
        ASSERT_GT(relay_proxy_worker_count(port), 0) << c.name << ": the client thread waits for its reader";

        ExitContext context;  // no backend: nothing to upload
        const auto start = std::chrono::steady_clock::now();
        const ProcessEnd end = run_exit_path(context, "session ended", 0);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(end, c.end) << c.name;
        EXPECT_LE(waited, std::chrono::milliseconds(kExitWorkerWaitMs + 500)) << c.name;
        if (c.end == ProcessEnd::Normal) {
            EXPECT_EQ(relay_proxy_worker_count(port), 0) << c.name << ": it waited for them";
        } else {
            EXPECT_GE(waited, std::chrono::milliseconds(kExitWorkerWaitMs - 100)) << c.name;
            EXPECT_TRUE(logs.has("session worker(s) still running at exit")) << c.name;
        }
        service->stop();
        EXPECT_TRUE(eventually([&] { return relay_proxy_worker_count(port) == 0; }, std::chrono::seconds(6))) << c.name;
    }
}

}  // namespace
}  // namespace tw
