// The simulator itself: scripts, queued and lasting answers, the token check,
// routes added by other components, and the program with its output lines.
#include <gtest/gtest.h>

#include <cstdlib>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/http/http_transport.h"
#include "sim/service/service_script.h"
#include "sim/service/service_sim.h"

namespace tw::sim {
namespace {

// Loopback requests must never be sent to a proxy named in the environment.
const int kNoProxy = (setenv("no_proxy", "*", 1), setenv("NO_PROXY", "*", 1), 0);

using namespace std::chrono_literals;

// Outcome of one call. A status of 0 means no response head was received, which the drop and hang
// tests rely on. The code is that of the last send or receive step, and -1 until one has run.
struct Reply {
    int status = 0;
    std::string body;
    http::Code code = -1;
};

// One plain GET or POST through the engine's transport layer.
Reply call(const std::string& host, std::uint16_t port, http::Verb verb, const std::string& path,
           const std::string& token = "", const std::string& body = "") {
    // Every call opens a session and a connection of its own, so two calls in a test never share a
    // transport connection.
    Reply reply;
    http::Code code = 0;
    auto session = http::Session::open("test", http::ProxyMode::None, code);
    session->set_timeouts(3000);
    auto connection = http::Connection::connect(*session, host, port, code);
    auto request = http::Request::open(*connection, verb, path, false, code);
    if (!token.empty()) request->add_header("Authorization", "Bearer " + token);
    reply.code = request->send(body);
    // Leaving here or after receive_response keeps status at 0 and body empty, so a caller can
    // tell a missing answer from an HTTP error such as 404.
    if (reply.code != http::kOk) return reply;
    reply.code = request->receive_response();
    if (reply.code != http::kOk) return reply;
    request->query_status(reply.status);
    // Reads until nothing is available or the query fails. A failure here ends the loop without
    // touching reply.code, so a body cut short still comes back with its status and the bytes that
    // arrived.
    for (;;) {
        std::size_t available = 0;
        if (request->query_data_available(available) != http::kOk || available == 0) break;
        std::size_t read = 0;
        request->read_data(reply.body, available, read);
    }
    return reply;
}

// Covers the two forms an endpoint's script can take, a list of answers used up in order and a
// single lasting answer, together with the 404 for a path without a route and the order of the
// log.
TEST(ServiceSim, ScriptQueuesListsAndKeepsTheirLastAnswer) {
    ServiceSim sim;
    std::string error;
    // The list holds three answers, one of them plain text given through body_text, where body
    // takes JSON. auth_me gets a single object instead of a list.
    ASSERT_TRUE(apply_script(sim, R"({"answers":{
        "ice_candidate_get":[{"status":200,"body":{"n":1}},{"status":503,"body_text":"busy","content_type":"text/plain"},{"status":200,"body":{"n":3}}],
        "auth_me":{"status":418,"body":{"detail":"teapot"},"headers":{"X-Sim":"1"}}}})",
                             error))
        << error;
    ASSERT_TRUE(sim.start());
    const auto get = [&](const std::string& path) { return call("127.0.0.1", sim.port(), http::Verb::Get, path); };
    EXPECT_EQ(get("/api/ice/candidate?session_id=a").body, R"({"n":1})");
    const Reply busy = get("/api/ice/candidate?session_id=a");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "busy");
    EXPECT_EQ(get("/api/ice/candidate?session_id=a").body, R"({"n":3})");
    // The fourth request finds the three-entry list used up and gets n 3 again, because the last
    // entry of a list stays as the lasting answer.
    EXPECT_EQ(get("/api/ice/candidate?session_id=a").body, R"({"n":3})");
    EXPECT_EQ(get("/api/auth/me").status, 418);
    EXPECT_EQ(get("/api/unknown").status, 404);
    const auto log = sim.requests();
    // Four candidate requests, one auth_me and one unknown path make six. The unmatched one is
    // logged too, at index 5 with seq 6 and an empty endpoint name.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].endpoint, kIceCandidateGet);
    EXPECT_EQ(log[0].query_param("session_id"), "a");
    EXPECT_EQ(log[5].endpoint, "");
    EXPECT_EQ(log[0].seq, 1u);
    EXPECT_EQ(log[5].seq, 6u);
}

// Each script breaks a different rule: text that is not complete JSON, an endpoint without a
// route, an unknown kind, a status given as a string, and a list entry that is not an object. Only
// the unknown endpoint has its message pinned word for word.
TEST(ServiceSim, MalformedScriptsAreRefused) {
    ServiceSim sim;
    std::string error;
    EXPECT_FALSE(apply_script(sim, "{", error));
    EXPECT_FALSE(apply_script(sim, R"({"answers":{"no_such":{"status":200}}})", error));
    EXPECT_EQ(error, "unknown endpoint \"no_such\"");
    EXPECT_FALSE(apply_script(sim, R"({"answers":{"auth_me":{"kind":"explode"}}})", error));
    EXPECT_FALSE(apply_script(sim, R"({"answers":{"auth_me":{"status":"200"}}})", error));
    EXPECT_FALSE(apply_script(sim, R"({"answers":{"auth_me":[1]}})", error));
}

// A wrong token and a missing Authorization header are both answered 401. The third request
// carries the scripted token and receives the scripted 200 with an empty list.
TEST(ServiceSim, TokenCheckAnswers401WithoutUsingQueuedAnswers) {
    ServiceSim sim;
    std::string error;
    ASSERT_TRUE(apply_script(sim, R"({"token":"right","answers":{"relays":[{"status":200,"body":[]}]}})", error));
    ASSERT_TRUE(sim.start());
    EXPECT_EQ(call("127.0.0.1", sim.port(), http::Verb::Get, "/api/relays", "wrong").status, 401);
    EXPECT_EQ(call("127.0.0.1", sim.port(), http::Verb::Get, "/api/relays").status, 401);
    const Reply ok = call("127.0.0.1", sim.port(), http::Verb::Get, "/api/relays", "right");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "[]");
}

TEST(ServiceSim, AddedRoutesWithHandlers) {
    ServiceSim sim;
    // The handler sees the logged request, so its reply shows that the path arrives whole, not
    // just the captured group, and that the body is available by the time it runs.
    sim.add_route({"echo", "POST", "/api/echo/([^/]+)", Answer{}, [](const LoggedRequest& r) {
                       return Answer::json(200, r.path + "|" + r.body);
                   }});
    ASSERT_TRUE(sim.start());
    EXPECT_TRUE(sim.has_route("echo"));
    EXPECT_EQ(call("127.0.0.1", sim.port(), http::Verb::Post, "/api/echo/x", "", "hello").body, "/api/echo/x|hello");
    // A queued answer goes before the handler.
    sim.push_answer("echo", Answer::json(202, "queued"));
    // The queued 202 is used for this one request, so the handler's "/api/echo/y|b" must not
    // appear.
    EXPECT_EQ(call("127.0.0.1", sim.port(), http::Verb::Post, "/api/echo/y", "", "b").body, "queued");
    // Requests answered from the queue count as well as those answered by the handler, which makes
    // two. No third one is sent, so the second wait has to run out its 50 ms and return false.
    EXPECT_TRUE(sim.wait_for_requests("echo", 2, 1s));
    EXPECT_FALSE(sim.wait_for_requests("echo", 3, 50ms));
}

// Checks that routes can be added while the simulator is serving, and that the newest matching
// route wins over the standard one for the same path.
TEST(ServiceSim, AddedRouteTakesOverAStandardPath) {
    ServiceSim sim;
    ASSERT_TRUE(sim.start());
    EXPECT_EQ(call("127.0.0.1", sim.port(), http::Verb::Post, "/api/control/s1/write", "", "abc").status, 200);
    EXPECT_EQ(call("127.0.0.1", sim.port(), http::Verb::Get, "/api/control/s1/read?timeout=1").status, 204);
    // The name differs from the standard one, so this adds a row instead of replacing it. Both
    // rows match the path from now on, and the later one is chosen.
    sim.add_route({"bridge_write", "POST", "/api/control/([^/]+)/write", Answer{},
                   [](const LoggedRequest& r) { return Answer::json(200, "bridged " + r.body); }});
    EXPECT_EQ(call("127.0.0.1", sim.port(), http::Verb::Post, "/api/control/s1/write", "", "abc").body, "bridged abc");
    const auto log = sim.requests();
    ASSERT_EQ(log.size(), 3u);
    // The log names the route that took the request when it came, so the first write keeps the
    // standard name although the same path now belongs to bridge_write.
    EXPECT_EQ(log[0].endpoint, kControlWrite);
    EXPECT_EQ(log[1].endpoint, kControlRead);
    EXPECT_EQ(log[2].endpoint, "bridge_write");
}

// The two answers are queued for the same endpoint and used in order: the first call gets the cut
// body, the second the closed connection.
TEST(ServiceSim, TruncatedAndDroppedAnswers) {
    ServiceSim sim;
    Answer cut = Answer::json(200, R"({"id":"0123456789"})");
    cut.kind = Answer::Kind::Truncate;
    // The full body has 19 bytes, and five of them are the opening brace and the quoted key, which
    // is exactly what the first reply must hold.
    cut.truncate_at = 5;
    sim.push_answer(kAuthMe, cut);
    sim.push_answer(kAuthMe, Answer::drop());
    ASSERT_TRUE(sim.start());
    const Reply first = call("127.0.0.1", sim.port(), http::Verb::Get, "/api/auth/me");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"id")");
    const Reply second = call("127.0.0.1", sim.port(), http::Verb::Get, "/api/auth/me");
    EXPECT_EQ(second.status, 0);
    // The connection closed before a response head, so the transport reports its own code for that
    // case and status keeps its initial 0.
    EXPECT_EQ(second.code, http::kCodeNothingCame);
}

// A hanging answer must not keep stop from finishing, nor leave the client blocked until its own
// timeout.
TEST(ServiceSim, StopReleasesHangingRequests) {
    ServiceSim sim;
    sim.set_answer(kRelays, Answer::hang());
    ASSERT_TRUE(sim.start());
    // The call blocks until the simulator lets go of it, so it needs a thread of its own while the
    // test goes on to stop.
    std::thread client([&] {
        const Reply r = call("127.0.0.1", sim.port(), http::Verb::Get, "/api/relays");
        EXPECT_EQ(r.status, 0);
    });
    // Waiting for the log entry ensures the request has reached the simulator before stop. Without
    // it, stop could come before the client had connected, and the hang would not be tested.
    ASSERT_TRUE(sim.wait_for_requests(kRelays, 1, 3s));
    const auto t0 = std::chrono::steady_clock::now();
    sim.stop();
    client.join();
    // The limit is shorter than the timeout that call sets, so a client freed only by its own
    // timeout would fail this check.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

#ifdef TW_SIM_SERVICE_PROGRAM
// Reads one line from `f`; empty at the end.
std::string read_line(FILE* f) {
    // A line longer than 8191 bytes comes back in pieces over several calls. An empty line and the
    // end of the stream give the same empty result.
    char buffer[8192];
    if (!std::fgets(buffer, sizeof buffer, f)) return {};
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// Runs the real program as a child process with its output on a pipe, and checks the listening
// line, one request line, both ways of scripting answers and a normal exit on SIGTERM.
TEST(ServiceSimProgram, ServesAScriptAndPrintsRequests) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("tw-sim-prog-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string script = (dir / "script.json").string();
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before the child opens it.
    std::ofstream(script) << R"({"answers":{"auth_me":{"status":200,"body":{"displayName":"Prog"}}}})";

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(TW_SIM_SERVICE_PROGRAM, "tw-sim-service", "--script", script.c_str(), "--answer",
              R"(relays={"status":500,"body":{"detail":"down"}})", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit ends the child at once, without running the test
        // process's exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    // The parent has to give up its copy of the write end, or reads would never see the end of the
    // stream after the child exits.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    // This read also serves as the wait for readiness, since the program prints the line only
    // after it has started serving.
    const std::string listening = read_line(f);
    ASSERT_EQ(listening.rfind("listening 127.0.0.1:", 0), 0u) << listening;
    // No port is passed, so the program takes a free one, and the digits after the last colon tell
    // which.
    const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));
    const Reply me = call("127.0.0.1", port, http::Verb::Get, "/api/auth/me", "tok");
    EXPECT_EQ(me.body, R"({"displayName":"Prog"})");
    const std::string line = read_line(f);
    EXPECT_EQ(line.rfind("request {", 0), 0u) << line;
    EXPECT_NE(line.find(R"("endpoint":"auth_me")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(["Authorization","Bearer tok"])"), std::string::npos) << line;
    EXPECT_EQ(call("127.0.0.1", port, http::Verb::Get, "/api/relays").status, 500);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(f);
    // WIFEXITED tells a return from main apart from death by the signal. The program takes SIGTERM
    // with sigwait and returns 0.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::filesystem::remove_all(dir);
}

// Without IP or DNS options the program falls back to its default names. The directory is made
// first because the program does not create it, and the printed paths are discarded.
TEST(ServiceSimProgram, MakesATestPki) {
    const auto dir = std::filesystem::temp_directory_path() / ("tw-sim-pki-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string command = std::string(TW_SIM_SERVICE_PROGRAM) + " --make-test-pki " + dir.string() + " > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "ca.pem"));
    EXPECT_TRUE(std::filesystem::exists(dir / "server.pem"));
    EXPECT_TRUE(std::filesystem::exists(dir / "server.key"));
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace tw::sim
