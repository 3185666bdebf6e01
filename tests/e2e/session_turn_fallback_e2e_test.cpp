// The TURN fallback when the direct path works: whatever goes wrong in the
// relay's set-up (the service's ICE answer, the allocation, the candidate
// that never reaches the agent) ends in the worker's "direct path only" line
// while the session streams on; and a stop while the service holds the
// worker's candidate POST detaches the worker, and the exit path waits for it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "engine_rig.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/agent_video.h"
#include "sim/agent/input_receiver.h"
#include "sim/service/control_bridge.h"
#include "sim/service/service_sim.h"
#include "sim/stun/turn_sim.h"
#include "tests/support/free_port.h"
#include "x_screen_pixel.h"
#include "tests/support/need.h"

namespace tw::e2e {
namespace {

using sim::Answer;

const std::string kEngine = TW_ENGINE_PATH;

// Counts matches that don't overlap, because each search resumes behind the previous match: "aa"
// in "aaaa" is found at 0 and 2, giving 2. `part` must not be empty, or the search position would
// never advance.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A direct session against the agent simulator with the service and our TURN server beside it.
class SessionTurnFallbackE2E : public ::testing::Test {
public:
    // A fatal assertion here makes gtest skip the test body, so the bodies can rely on both
    // servers running and on `turn_.port()` being readable.
    void SetUp() override {
        TW_NEED(!env_or_empty("DISPLAY").empty(), "an X display (Xvfb, through xvfb-run)");
        TW_NEED(sim::VideoSource::encoder_available(sim::VideoCodec::h264), "an H.264 encoder (FFmpeg's libx264)");
        ASSERT_TRUE(service_.start());
        ASSERT_TRUE(turn_.start());
    }

    // The innermost extra pair of braces makes `iceServers` an array holding one object, not the
    // object itself. The answer stays in force until the next `set_answer` for the same route.
    void answer_ice(const std::string& url) {
        service_.set_answer(sim::kIceConfig,
                            Answer::json(200, nlohmann::json{{"iceServers",
                                                              {{{"urls", url}, {"username", "player"},
                                                                {"credential", "secret"}}}}}
                                                  .dump()));
    }
    std::string turn_url() const { return "turn:127.0.0.2:" + std::to_string(turn_.port()); }

    // Runs one session until its picture is on screen, then `before_stop`, then SIGTERM.
    ChildResult run_session(const std::string& session_id, const std::function<void(Child&)>& before_stop,
                            bool& shown) {
        // The agent and its video live for one run, but the service, the bridge and the relay
        // belong to the fixture and outlast it. A caller running several sessions therefore resets
        // those itself and passes a fresh session id. The checks are EXPECT because gtest's fatal
        // assertions need a function returning void.
        sim::AgentControl agent{sim::AgentControlOptions{}};
        EXPECT_TRUE(agent.start());
        bridge_.add_session(session_id, "127.0.0.1", agent.port());
        sim::OptionTable table;
        sim::AgentVideoOptions options;
        sim::add_video_options(table, options);
        // The first element stands in for the program name. The solid colour must match the one
        // the pixel check below looks for.
        const char* argv[] = {"tw-sim-agent", "--video-picture", "solid:30,90,230", "--video-size", "640x360",
                              "--video-fps", "30"};
        std::string error;
        EXPECT_TRUE(table.parse(static_cast<int>(std::size(argv)), const_cast<char**>(argv), error)) << error;
        sim::AgentVideo video;
        EXPECT_TRUE(video.start(options, agent.options().video_key, error)) << error;
        // Must come after `video.start`, which settles the port, and before the child starts
        // asking for candidates.
        service_.set_answer(sim::kIceCandidateGet, Answer::json(200, loopback_candidates(video.port())));
        ChildOptions o;
        o.args = stream_args(kEngine, agent.port(), session_id, service_.host_text(),
                             {"--width", "640", "--height", "360", "--fps", "30", "--video",
                              std::to_string(test::free_udp_port()), "--no-audio"});
        o.env = engine_environment(dir_.path(), "stok-fallback", "atok-fallback");
        o.cwd = dir_.path();
        Child child(o);
        EXPECT_TRUE(child.start());
        int r = 0, g = 0, b = 0;
        // Each channel may be off by 16, which leaves room for lossy coding: red passes from 14 to
        // 46, green from 74 to 106, blue from 214 to 246.
        shown = eventually(
            [&] {
                return screen_pixel(640, 400, r, g, b) && std::abs(r - 30) <= 16 && std::abs(g - 90) <= 16 &&
                       std::abs(b - 230) <= 16;
            },
            std::chrono::seconds(40));
        // The status line follows the first decoded pictures by up to a statistics period.
        if (shown) {
            shown = eventually([&] { return count_of(child.out_so_far(), R"(@tw {"event":"streaming"})") == 1; },
                               std::chrono::seconds(20));
        }
        // When the picture or the status line never came, `before_stop` is skipped and whatever it
        // would have set keeps its initial value, so callers check `shown` first. SIGTERM is sent
        // either way, so a failed run still ends.
        if (shown) before_stop(child);
        kill(child.pid(), SIGTERM);
        ChildResult result = child.wait(60000);
        video.stop();
        return result;
    }
    // Reads the file anew on each call, which lets the polling lambdas see lines the running
    // engine adds.
    std::string log() const { return read_file(dir_.path() + "/launcher.log"); }

    TempDir dir_;
    // Must be declared before `bridge_`, which is constructed from it; destruction in reverse
    // order then removes the bridge first.
    sim::ServiceSim service_;
    sim::ControlBridge bridge_{service_};
    sim::TurnSim turn_;
};

// Each row breaks the set-up at a later step than the one before, and `posts` shows how far the
// worker got: 0 when it gave up before having a candidate to send, 3 when the service kept
// answering that it was not delivered.
TEST_F(SessionTurnFallbackE2E, SetUpFailuresLeaveTheSessionOnTheDirectPath) {
    const struct {
        const char* name;
        // The callables reach the fixture through its base type, which compiles because its
        // members are public; protected ones could not be accessed that way from the derived test
        // class.
        std::function<void(SessionTurnFallbackE2E&)> arrange;
        std::string line;
        std::size_t posts;
    } cases[] = {
        {"401 on /api/ice",
         [](SessionTurnFallbackE2E& t) { t.service_.set_answer(sim::kIceConfig, Answer::json(401, R"({"detail":"no"})")); },
         "TURN: GET /api/ice failed (HTTP 401)", 0},
        {"unusable configuration", [](SessionTurnFallbackE2E& t) { t.answer_ice("stun:127.0.0.2:3478"); },
         "TURN: /api/ice contains no usable turn:<host>:<port>?transport=udp URL \u2014 direct path only", 0},
        {"allocation failure",
         [](SessionTurnFallbackE2E& t) {
             t.answer_ice(t.turn_url());
             // The code 508 reappears in the expected line, so the two must change together. The
             // fault stays set until `clear_faults` in the next round.
             t.turn_.set_fault(3, {sim::TurnFaultKind::Error, 508});
         },
         "TURN: allocation failed (TURN: Allocate failed: error 508 (Scripted failure) \u2014 relay insufficient "
         "capacity) \u2014 direct path only",
         0},
        {"candidate never delivered",
         [](SessionTurnFallbackE2E& t) {
             t.answer_ice(t.turn_url());
             // The status is 200 here, so the worker has to notice the failure from the
             // `delivered` field in the body.
             t.service_.set_answer(sim::kIceCandidatePost, Answer::json(200, R"({"delivered":false})"));
         },
         "TURN: the agent did not receive the relayed candidate (stored, not delivered) \u2014 direct path only",
         3},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log makes the POST count start at zero for this row, and clearing the
        // faults keeps the 508 out of the last one. The defaults go in before `arrange`, or they
        // would overwrite the last row's `delivered:false`. The ICE configuration needs no reset
        // because every row sets its own.
        service_.clear_log();
        turn_.clear_faults();
        service_.set_answer(sim::kIceCandidatePost, Answer::json(200, R"({"delivered":true})"));
        c.arrange(*this);
        bool shown = false;
        const ChildResult result = run_session("sess-fallback-" + std::to_string(++n), [&](Child&) {
            // Holds back the SIGTERM until the worker has given up. The result is not checked
            // here, since the count below fails if the line never came.
            eventually([&] { return count_of(log(), c.line) > 0; }, std::chrono::seconds(20));
        }, shown);
        const std::string text = log();
        ASSERT_TRUE(shown) << text.substr(0, 20000);
        EXPECT_EQ(count_of(text, c.line), 1u) << text.substr(0, 20000);
        // The allocation row has a second "TURN:" inside parentheses, "failed (TURN: Allocate",
        // which this search does not match.
        EXPECT_EQ(count_of(text, "TURN: TURN:"), 0u) << "the prefix is written once";
        EXPECT_EQ(service_.requests_for(sim::kIceCandidatePost).size(), c.posts);
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.exit_code, 0);
        // Comparing the whole list also proves that a relay failure adds no status event of its
        // own.
        EXPECT_EQ(result.status_lines(), (std::vector<std::string>{R"(@tw {"event":"connecting"})",
                                                                   R"(@tw {"event":"streaming"})",
                                                                   R"(@tw {"event":"ended","code":0})"}));
        // Expected even in the 401 row, so this line does not mean that an allocation exists.
        EXPECT_EQ(count_of(text, "Launcher: TURN relay set up as the standby (media starts direct)"), 1u);
        // The summary shows the worker that gave up.
        EXPECT_EQ(count_of(text, "Launcher: TURN summary - relay=- "), 1u) << text.substr(0, 20000);
        // All rows share one directory; with the old log left in place, the counts of exactly 1
        // would include earlier rounds.
        std::filesystem::remove(dir_.path() + "/launcher.log");
    }
}

TEST_F(SessionTurnFallbackE2E, StopWhileTheServiceHoldsThePostDetachesAndTheExitWaits) {
    answer_ice(turn_url());
    // The service holds the candidate POST until the test lets it go.
    std::mutex mutex;
    std::condition_variable released_cv;
    // Guarded by `mutex`, as the handler waits on it while the test body sets it.
    bool released = false;
    sim::Route hold;
    hold.name = sim::kIceCandidatePost;
    hold.method = "POST";
    hold.path_pattern = "/api/ice/candidate";
    hold.handler = [&](const sim::LoggedRequest&) {
        std::unique_lock lock(mutex);
        // The predicate lets a request that arrives after the release pass at once. The 30 second
        // limit ends the hold even if nobody releases it.
        released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        return Answer::json(200, R"({"delivered":true})");
    };
    service_.add_route(hold);
    // Setting the flag under the lock means a handler can't miss the wake-up between testing it
    // and going to sleep. Calling this twice is harmless.
    auto release = [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        released_cv.notify_all();
    };
    bool shown = false;
    // Becomes true when `waitpid` with WNOHANG returns 0, meaning the child has not ended. In that
    // case nothing is reaped, and `child.wait` can still collect the exit status.
    bool waited = false;
    const ChildResult result = run_session("sess-detach", [&](Child& child) {
        // The POST must be in the service's hands before the signal goes out, otherwise the worker
        // might not be busy and would have no reason to detach.
        EXPECT_TRUE(service_.wait_for_requests(sim::kIceCandidatePost, 1, std::chrono::seconds(10)));
        kill(child.pid(), SIGTERM);
        EXPECT_TRUE(eventually(
            [&] { return count_of(log(), "TURN: worker busy in a backend call - detached (it stops when the call returns)") == 1; },
            std::chrono::seconds(20)));
        // The exit path waits for the detached worker while its call is held.
        waited = ::waitpid(child.pid(), nullptr, WNOHANG) == 0;
        // Has to happen before `run_session` waits for the child, whose exit depends on the held
        // call returning.
        release();
    }, shown);
    // Covers the run where no picture came and `before_stop` never ran, so a handler still waiting
    // can return.
    release();
    const std::string text = log();
    ASSERT_TRUE(shown) << text.substr(0, 20000);
    EXPECT_TRUE(waited) << "the engine ended while its TURN worker was still inside the held POST";
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(count_of(text, "session worker(s) still running at exit"), 0u) << text.substr(0, 20000);
}


// The service first names an endpoint where nobody answers, then the agent's
// real one: the late-candidate reader picks it up, the video socket probes it
// (the picture comes), and input follows it to the agent.
TEST_F(SessionTurnFallbackE2E, LateDirectCandidateRetargetsProbingAndInput) {
    // A bound socket that is never read keeps the port from being taken by others and swallows the
    // probes without an answer. Port 0 in the zeroed address lets the kernel choose, and
    // `getsockname` reads the choice back.
    const int dead = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(dead, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t dead_port = ntohs(a.sin_port);

    sim::AgentControl agent{sim::AgentControlOptions{}};
    ASSERT_TRUE(agent.start());
    bridge_.add_session("sess-late", "127.0.0.1", agent.port());
    sim::OptionTable table;
    sim::AgentVideoOptions options;
    sim::add_video_options(table, options);
    const char* argv[] = {"tw-sim-agent", "--video-picture", "solid:30,90,230", "--video-size", "640x360",
                          "--video-fps", "30"};
    std::string error;
    ASSERT_TRUE(table.parse(static_cast<int>(std::size(argv)), const_cast<char**>(argv), error)) << error;
    sim::AgentVideo video;
    ASSERT_TRUE(video.start(options, agent.options().video_key, error)) << error;
    std::array<std::uint8_t, 32> input_key{};
    std::copy(agent.options().input_key.begin(), agent.options().input_key.end(), input_key.begin());
    // The label "media" given in the handler below is what the later check compares with
    // `from_address`, so it marks input that came in through the video endpoint.
    sim::InputReceiver input(input_key);
    // Input that reaches the agent's media endpoint is the agent's too.
    video.peer().set_other_handler([&](const std::uint8_t* d, std::size_t n) { return input.accept(d, n, "media"); });

    // The port is written both as the endpoint and as the NAT base, so the two move together when
    // the answer changes.
    auto candidate = [](std::uint16_t port) {
        return Answer::json(200, nlohmann::json{{"candidates",
                                                 {{{"ip", "127.0.0.1"}, {"port", port}, {"kind", "srflx"},
                                                   {"nat", {{"kind", "eim"}, {"base", port}}}}}}}
                                     .dump());
    };
    service_.set_answer(sim::kIceCandidateGet, candidate(dead_port));
    ChildOptions o;
    o.args = stream_args(kEngine, agent.port(), "sess-late", service_.host_text(),
                         {"--width", "640", "--height", "360", "--fps", "30", "--video",
                          std::to_string(test::free_udp_port()), "--no-audio"});
    o.env = engine_environment(dir_.path(), "stok-late", "atok-late");
    o.cwd = dir_.path();
    Child child(o);
    ASSERT_TRUE(child.start());
    // The start-up lookup takes the dead endpoint; the service then publishes the real one.
    ASSERT_TRUE(service_.wait_for_requests(sim::kIceCandidateGet, 1, std::chrono::seconds(20)));
    // Swapping earlier could let the start-up lookup take the live port, and then there would be
    // nothing to learn late.
    service_.set_answer(sim::kIceCandidateGet, candidate(video.port()));

    int r = 0, g = 0, b = 0;
    // The outcome is kept in a variable and asserted only after the child and the video have been
    // stopped, so a missing picture doesn't cut the shutdown short.
    const bool shown = eventually(
        [&] {
            return screen_pixel(640, 400, r, g, b) && std::abs(r - 30) <= 16 && std::abs(g - 90) <= 16 &&
                   std::abs(b - 230) <= 16;
        },
        std::chrono::seconds(40));
    // The link statistics the input path sends now arrive at the agent's endpoint.
    const bool input_followed = eventually(
        [&] {
            for (const auto& e : input.events())
                if (e.from_address == "media") return true;
            return false;
        },
        std::chrono::seconds(20));
    kill(child.pid(), SIGTERM);
    const ChildResult result = child.wait(60000);
    video.stop();
    ::close(dead);
    const std::string text = log();
    ASSERT_TRUE(shown) << text.substr(0, 30000);
    EXPECT_TRUE(input_followed) << "no input reached the agent's new endpoint";
    EXPECT_EQ(count_of(text, "Launcher: agent direct candidate 127.0.0.1:" + std::to_string(video.port()) +
                                 " learned after the start - probing it (was 127.0.0.1:" + std::to_string(dead_port) +
                                 ")"),
              1u)
        << text.substr(0, 30000);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0);
}

}  // namespace
}  // namespace tw::e2e
