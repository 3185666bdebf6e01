// The service simulator's control bridge, spoken to with a plain HTTP client:
// bytes to the agent and back, unknown and ended sessions, the agent closing
// its side, answers lost after the bytes went on, and the program's option.
#include "sim/service/control_bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "sim/agent/agent_control.h"

namespace tw::sim {
namespace {

// The tests share this one session name; a session in the tests that was never added is called
// "nobody".
constexpr const char* kSession = "s-1";

// Members are destroyed in reverse order of declaration: the client goes first, then the bridge
// while the agent and the service still exist. Keep that order when adding members, because the
// bridge holds connections to the agent and routes in the service.
class Bridge : public ::testing::Test {
protected:
    // The agent has to start first, since its port is known only then and add_session needs it.
    // The client in turn needs the service's port, so it is built last.
    void SetUp() override {
        AgentControlOptions o;
        o.answer_pings = true;
        agent = std::make_unique<AgentControl>(o);
        ASSERT_TRUE(agent->start());
        ControlBridgeOptions bo;
        // A short cap keeps the polling tests quick: 20 empty reads cost at most about 6 seconds.
        bo.max_hold_ms = 300;
        bridge = std::make_unique<ControlBridge>(service, bo);
        bridge->add_session(kSession, "127.0.0.1", agent->port());
        ASSERT_TRUE(service.start());
        client = std::make_unique<httplib::Client>("127.0.0.1", service.port());
        // The client waits 3 seconds, well beyond the 300 ms hold, so an empty read shows up as a
        // 204 and not as a client time-out.
        client->set_read_timeout(3, 0);
    }
    httplib::Result write(const std::string& session, const std::string& bytes) {
        return client->Post("/api/control/" + session + "/write", bytes, "application/octet-stream");
    }
    httplib::Result read(const std::string& session, const std::string& timeout = "1") {
        return client->Get("/api/control/" + session + "/read?timeout=" + timeout);
    }
    // Parses the body afresh and returns a copy of its "error" member. A body that is not JSON
    // throws and fails the test.
    static nlohmann::json error_of(const httplib::Result& r) { return nlohmann::json::parse(r->body)["error"]; }

    ServiceSim service;
    std::unique_ptr<AgentControl> agent;
    std::unique_ptr<ControlBridge> bridge;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(Bridge, BytesGoToTheAgentAndItsAnswersComeBackByRead) {
    const std::string auth = "{\"token\":\"t\",\"type\":\"auth\"}\n";
    auto w = write(kSession, auth);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, 200);
    // A 200 only says that the bytes are on their way, so the test waits for the agent to have
    // parsed the message before it goes on.
    ASSERT_TRUE(agent->wait_for_type("auth", 1, 3000));
    EXPECT_EQ(bridge->bytes_to_agent(kSession), auth);
    EXPECT_EQ(bridge->agent_connections(kSession), 1);

    std::string got;
    // TCP may deliver the agent's line in pieces, so the bodies are joined until a newline
    // appears. A 204 in between just means another poll.
    for (int i = 0; i < 20 && got.find('\n') == std::string::npos; ++i) {
        auto r = read(kSession);
        ASSERT_TRUE(r);
        if (r->status == 200) {
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
            got += r->body;
        } else {
            EXPECT_EQ(r->status, 204);
        }
    }
    EXPECT_NE(got.find("\"type\":\"session_ready\""), std::string::npos) << got;
    EXPECT_EQ(bridge->bytes_from_agent(kSession), got);

    // The explicit length 5 is needed because the first byte is NUL, which would end a plain C
    // string at once. The bytes are 00, ff, "z", CR and LF, so text handling anywhere on the way
    // would show.
    const std::string raw("\x00\xffz\r\n", 5);
    agent->send_raw(raw);
    auto r = read(kSession);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, raw);
}

TEST_F(Bridge, AReadWithNothingWaitsItsHoldThenAnswers204) {
    // The read asks for 5 seconds but the cap is 300 ms; the check allows 20 ms of slack below it.
    // A bridge that honoured the full 5 seconds would run into the client's 3-second time-out.
    const auto start = std::chrono::steady_clock::now();
    auto r = read(kSession, "5");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(280)) << "held up to the cap";
    auto now = read(kSession, "0");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status, 204);
}

TEST_F(Bridge, UnknownAndEndedSessions) {
    auto w = write("nobody", "x");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, 404);
    EXPECT_EQ(error_of(w)["status"], "missing");
    auto r = read("nobody");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);

    bridge->end_session(kSession, "expired", "session expired");
    // The first round writes and the second reads, so both endpoints must give the same error.
    for (int which = 0; which < 2; ++which) {
        auto result = which == 0 ? write(kSession, "x") : read(kSession);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 409);
        EXPECT_EQ(error_of(result)["status"], "expired");
        EXPECT_EQ(error_of(result)["message"], "session expired");
    }
    // The agent connection opens with a session's first write, and this session ended before it
    // had one, so the agent must have seen no connection.
    EXPECT_EQ(agent->connections_accepted(), 0);
}

TEST_F(Bridge, TheAgentClosingEndsTheSessionAfterItsLastBytes) {
    // A result is true as soon as any HTTP answer came, whatever its status. This write also opens
    // the connection that the agent closes below.
    ASSERT_TRUE(write(kSession, "{\"type\":\"auth\"}\n"));
    ASSERT_TRUE(agent->wait_for_type("auth", 1, 3000));
    agent->send_raw("last words\n");
    ASSERT_TRUE(bridge->wait_for_bytes_to_agent(kSession, 1, std::chrono::seconds(1)));
    // Gives the agent's last bytes time to travel before the connection is closed under them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    agent->close_connections();
    std::string got;
    int status = 0;
    // Collects bodies until the 409. Status keeps the last answer seen, so a loop that runs out
    // after 20 reads fails the check below it.
    for (int i = 0; i < 20; ++i) {
        auto r = read(kSession);
        ASSERT_TRUE(r);
        status = r->status;
        if (status == 200) got += r->body;
        if (status == 409) break;
    }
    EXPECT_EQ(status, 409);
    EXPECT_NE(got.find("last words\n"), std::string::npos) << "bytes sent before the close still arrive";
    auto w = write(kSession, "more\n");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, 409);
    // The status is "ended" when the agent closed the connection, unlike the status text that
    // end_session passes in.
    EXPECT_EQ(error_of(w)["status"], "ended");
}

TEST_F(Bridge, ALostAnswerStillPassedTheBytesOn) {
    // The fault is used up by one write, so the second write below is answered normally.
    bridge->push_write_fault(kSession, {WriteFault::Kind::DropAnswer, 0});
    auto w = write(kSession, "{\"type\":\"auth\"}\n");
    EXPECT_FALSE(w) << "no answer";
    ASSERT_TRUE(agent->wait_for_type("auth", 1, 3000));
    auto next = write(kSession, "{\"ts\":1,\"type\":\"ping\"}\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    // Both messages appear once and in order, which shows that the lost answer neither lost nor
    // repeated any bytes.
    EXPECT_EQ(bridge->bytes_to_agent(kSession), "{\"type\":\"auth\"}\n{\"ts\":1,\"type\":\"ping\"}\n");
}

#ifdef TW_SIM_SERVICE_PROGRAM
TEST(BridgeProgram, ControlSessionOptionBridgesToTheAgent) {
    AgentControl agent({});
    ASSERT_TRUE(agent.start());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Built before the fork because the agent's threads do not exist in the child, where
    // allocating memory could block on a lock one of them held.
    const std::string option = std::string(kSession) + "=127.0.0.1:" + std::to_string(agent.port());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(TW_SIM_SERVICE_PROGRAM, "tw-sim-service", "--control-session", option.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is already closed, so a program that exits without printing gives end
    // of file here instead of a wait without end. The stream owns out[0] from now on, and fclose
    // closes it.
    FILE* lines = ::fdopen(out[0], "r");
    char buffer[256] = {0};
    ASSERT_NE(std::fgets(buffer, sizeof buffer, lines), nullptr);
    const std::string listening(buffer);
    ASSERT_EQ(listening.rfind("listening 127.0.0.1:", 0), 0u) << listening;
    const int port = std::stoi(listening.substr(20));
    httplib::Client client("127.0.0.1", port);
    auto w = client.Post(std::string("/api/control/") + kSession + "/write", "{\"type\":\"auth\"}\n",
                         "application/octet-stream");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, 200);
    EXPECT_TRUE(agent.wait_for_type("auth", 1, 3000));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(lines);
    // SIGTERM must lead to an orderly exit with code 0; a program killed by the signal fails
    // WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(BridgeProgram, ABadControlSessionIsAUsageError) {
    // In order: no "=", no port, port 0, a port above 65535, and a port with trailing text.
    for (const char* bad : {"nosep", "s=127.0.0.1", "s=127.0.0.1:0", "s=127.0.0.1:70000", "s=127.0.0.1:8x"}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::freopen("/dev/null", "w", stderr);
            ::execl(TW_SIM_SERVICE_PROGRAM, "tw-sim-service", "--control-session", bad, nullptr);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A failed exec exits with 127, so a missing program cannot pass for a usage error.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad;
    }
}
#endif

}  // namespace
}  // namespace tw::sim
