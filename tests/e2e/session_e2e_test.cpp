// The real engine runs whole sessions on an X display (Xvfb) against the
// agent simulator and the service simulator (whose control bridge carries the
// local relay's bytes to the agent): its status lines, its exit code, what
// the agent received and the session log the service received.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "engine_rig.h"
#include "sim/agent/agent_control.h"
#include "sim/service/control_bridge.h"
#include "sim/service/service_sim.h"
#include "tests/support/need.h"

namespace tw::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using sim::Answer;

const std::string kEngine = TW_ENGINE_PATH;
constexpr const char* kSessionToken = "stok-Secret-5f0c2a9d41";
constexpr const char* kAccountToken = "atok-Secret-77d1e0b3c8";
constexpr const char* kSessionId = "sess-e2e-1";
constexpr int kRunMs = 60000;

sim::ConnectionScript answering(sim::AuthAnswer answer) {
    sim::ConnectionScript script;
    script.answer = answer;
    return script;
}

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

class SessionE2E : public ::testing::Test {
protected:
    void SetUp() override {
        TW_NEED(!env_or_empty("DISPLAY").empty(), "an X display (Xvfb, through xvfb-run)");
        ASSERT_TRUE(service_.start());
        // A usable candidate at once, so the session does not wait out repeated lookups.
        service_.set_answer(sim::kIceCandidateGet,
                            Answer::json(200, R"({"candidates":[{"ip":"127.0.0.1","port":9,"kind":"srflx"}]})"));
    }

    void start_agent(sim::AgentControlOptions options = {}) {
        agent_ = std::make_unique<sim::AgentControl>(std::move(options));
        ASSERT_TRUE(agent_->start());
        bridge_.add_session(kSessionId, "127.0.0.1", agent_->port());
    }

    std::map<std::string, std::string> environment() const {
        return engine_environment(dir_.path(), kSessionToken, kAccountToken);
    }

    std::unique_ptr<Child> start_stream(std::map<std::string, std::string> env_changes = {}) {
        ChildOptions o;
        o.args = stream_args(kEngine, agent_->port(), kSessionId, service_.host_text());
        o.env = environment();
        for (auto& [k, v] : env_changes) o.env[k] = v;
        o.cwd = dir_.path();
        auto child = std::make_unique<Child>(o);
        EXPECT_TRUE(child->start());
        return child;
    }

    // The session is running once the statistics reporter pings the agent.
    void wait_for_session(Child& child) {
        ASSERT_TRUE(agent_->wait_for_type("ping", 1, 30000)) << "no ping: " << child.wait(1000).out;
    }

    std::string log_file() const { return read_file(dir_.path() + "/launcher.log"); }

    // The one session log the service received, parsed; checks what every upload must hold.
    nlohmann::json uploaded_log() {
        EXPECT_TRUE(service_.wait_for_requests(sim::kDiagnosticsLogs, 1, std::chrono::seconds(5)));
        const auto uploads = service_.requests_for(sim::kDiagnosticsLogs);
        EXPECT_EQ(uploads.size(), 1u);
        if (uploads.empty()) return {};
        const sim::LoggedRequest& r = uploads[0];
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kAccountToken);
        EXPECT_EQ(r.body.find(kSessionToken), std::string::npos) << "session token in the uploaded log";
        EXPECT_EQ(r.body.find(kAccountToken), std::string::npos) << "account token in the uploaded log";
        const nlohmann::json body = nlohmann::json::parse(r.body);
        EXPECT_EQ(body["source"], "launcher");
        EXPECT_EQ(body["session_id"], kSessionId);
        EXPECT_EQ(body["app_version"], "0.4.448");
        EXPECT_EQ(body["metadata"]["platform"], "linux");
        EXPECT_EQ(body["metadata"]["tail_bytes"], body["content"].get<std::string>().size());
        return body;
    }

    TempDir dir_;
    sim::ServiceSim service_;
    sim::ControlBridge bridge_{service_};
    std::unique_ptr<sim::AgentControl> agent_;
};

TEST_F(SessionE2E, AgentClosingTheControlChannelEndsTheSessionWithCodeZero) {
    start_agent();
    auto child = start_stream();
    wait_for_session(*child);
    // The account poller asks the service while the session runs.
    EXPECT_TRUE(service_.wait_for_requests(sim::kAuthMe, 1, std::chrono::seconds(5)));
    EXPECT_EQ(service_.requests_for(sim::kSessionsActive).at(0).header("Authorization"),
              std::string("Bearer ") + kAccountToken);

    agent_->close_connections();
    const ChildResult r = child->wait(kRunMs);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.status_lines(), (std::vector<std::string>{R"(@tw {"event":"connecting"})",
                                                          R"(@tw {"event":"ended","code":0})"}))
        << r.out;

    // The auth line reached the agent through the relay, with the session token.
    EXPECT_NE(agent_->last_auth_line().find(std::string("\"token\":\"") + kSessionToken + "\""), std::string::npos);
    EXPECT_GT(bridge_.agent_connections(kSessionId), 0);

    const nlohmann::json body = uploaded_log();
    EXPECT_EQ(body["metadata"]["reason"], "control channel closed");
    EXPECT_EQ(body["metadata"]["exit_code"], 0);
    EXPECT_EQ(body["summary"], std::string("session ") + kSessionId + " ended: control channel closed");
    const std::string content = body["content"];
    EXPECT_EQ(content.rfind("# Tarn Whistle Launcher (Linux) 0.4.448 (4792e94)\n# session sess-e2e-1 ended: "
                            "control channel closed (exit 0)\n",
                            0),
              0u)
        << content.substr(0, 200);
    EXPECT_NE(content.find("Streaming session ended (control channel closed)"), std::string::npos);
    EXPECT_NE(content.find("Session ended - engine exits (code 0)"), std::string::npos);
    EXPECT_NE(log_file().find("Diagnostics: uploaded session sess-e2e-1 (HTTP 201"), std::string::npos);
}

TEST_F(SessionE2E, StopSignalDuringTheSessionSendsEndSession) {
    start_agent();
    auto child = start_stream();
    wait_for_session(*child);
    ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
    const ChildResult r = child->wait(kRunMs);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.status_lines(), (std::vector<std::string>{R"(@tw {"event":"connecting"})",
                                                          R"(@tw {"event":"ended","code":0})"}));
    EXPECT_TRUE(agent_->wait_for_type("end_session", 1, 5000));
    const auto ends = agent_->lines_of_type("end_session");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].text, R"({"type":"end_session"})");
    EXPECT_NE(log_file().find("Shutdown signal received — ending session"), std::string::npos);
    EXPECT_EQ(uploaded_log()["metadata"]["reason"], "session ended");
}

TEST_F(SessionE2E, StopSignalWhileConnectingEndsWithCodeZero) {
    sim::AgentControlOptions options;
    options.scripts.push_back(answering(sim::AuthAnswer::Silent));
    start_agent(options);
    auto child = start_stream({{"TW_HANDSHAKE_TIME_SCALE", "1"}});
    ASSERT_TRUE(agent_->wait_for_type("auth", 1, 30000)) << child->wait(1000).out;
    ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
    const auto t0 = Clock::now();
    const ChildResult r = child->wait(kRunMs);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The connect gives up at once, not at the end of its attempt against the
    // silent agent (15 s); the rest is the exit path, which a busy machine slows.
    EXPECT_LT(ms_since(t0), 12000);
    EXPECT_EQ(r.status_lines(), (std::vector<std::string>{R"(@tw {"event":"connecting"})",
                                                          R"(@tw {"event":"ended","code":0})"}));
    EXPECT_NE(log_file().find("Session: cancelled while connecting - engine exits"), std::string::npos);
    EXPECT_EQ(uploaded_log()["metadata"]["reason"], "cancelled while connecting");
}

// How the service's control bridge treats the session.
enum class Bridge {
    Open,     // carries the relay's bytes to the agent
    Drops,    // closes every control write without an answer: the relay closes its client
    Ended,    // the service ended the session (409 with its status)
};

struct FailureCase {
    const char* name;
    int code;
    void (*arrange)(sim::AgentControlOptions&);
    Bridge bridge;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailure : public SessionE2E, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConnectFailure, EndedLineAndExitCodeNameTheClass) {
    const FailureCase& c = GetParam();
    sim::AgentControlOptions options;
    if (c.arrange) c.arrange(options);
    start_agent(options);
    if (c.bridge == Bridge::Ended) bridge_.end_session(kSessionId, "ended", "Session ended");
    if (c.bridge == Bridge::Drops) service_.set_answer(sim::kControlWrite, Answer::drop());
    auto child = start_stream();
    const ChildResult r = child->wait(kRunMs);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.exit_code, c.code) << r.out;
    EXPECT_EQ(r.status_lines(),
              (std::vector<std::string>{R"(@tw {"event":"connecting"})",
                                        "@tw {\"event\":\"ended\",\"code\":" + std::to_string(c.code) +
                                            ",\"reason\":\"" + c.name + "\"}"}))
        << r.out;
    const nlohmann::json body = uploaded_log();
    EXPECT_EQ(body["metadata"]["reason"], std::string("connect failed (") + c.name + ")");
    EXPECT_EQ(body["metadata"]["exit_code"], c.code);
    EXPECT_EQ(body["level"], "critical");  // "Failed to connect to ..."
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ConnectFailure,
    ::testing::Values(
        // The relay cannot deliver the control channel.
        FailureCase{"refused", 3, nullptr, Bridge::Drops},
        FailureCase{"rollback", 2, nullptr, Bridge::Ended},
        FailureCase{"timeout", 4,
                    [](sim::AgentControlOptions& o) { o.scripts.push_back(answering(sim::AuthAnswer::Silent)); },
                    Bridge::Open},
        // A video key of the wrong length fails the handshake without a failure class.
        FailureCase{"unknown", 1, [](sim::AgentControlOptions& o) { o.video_key.assign(16, 0x5a); }, Bridge::Open}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(SessionE2E, DirectModeConnectsAndEndsWithoutStatusLinesOrUpload) {
    start_agent();
    ChildOptions o;
    o.args = {kEngine, "--host", "127.0.0.1", "--port", std::to_string(agent_->port()), "--token", kSessionToken};
    o.env = environment();
    o.env.erase("TW_SESSION_TOKEN");
    o.env.erase("TW_ACCOUNT_TOKEN");
    o.cwd = dir_.path();
    Child child(o);
    ASSERT_TRUE(child.start());
    ASSERT_TRUE(agent_->wait_for_type("ping", 1, 30000)) << child.wait(1000).out;
    agent_->close_connections();
    const ChildResult r = child.wait(kRunMs);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(r.status_lines().empty()) << r.out;
    EXPECT_NE(r.out.find("CLI args parsed - direct connect"), std::string::npos);
    EXPECT_NE(r.out.find("Session ended"), std::string::npos);
    // Straight to the agent, and nothing asked of the service (no relay, no poller, no upload).
    EXPECT_EQ(bridge_.agent_connections(kSessionId), 0);
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SessionE2E, ServiceThatNeverAnswersTheUploadDelaysTheExitAtMostFourSeconds) {
    service_.set_answer(sim::kDiagnosticsLogs, Answer::hang());
    start_agent();
    auto child = start_stream();
    wait_for_session(*child);
    agent_->close_connections();
    const auto t0 = Clock::now();
    const ChildResult r = child->wait(kRunMs);
    const long long took = ms_since(t0);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.status_lines().back(), R"(@tw {"event":"ended","code":0})");
    EXPECT_EQ(service_.requests_for(sim::kDiagnosticsLogs).size(), 1u);
    // The end sequence, then at most 4 s for the upload.
    EXPECT_GE(took, 3900);
    EXPECT_LT(took, 9000);
    EXPECT_NE(r.out.find("Diagnostics: the session log upload did not finish within 4000 ms - the engine exits anyway"),
              std::string::npos);
}

}  // namespace
}  // namespace tw::e2e
