// The shell runs the stream engine for a page of the fake site: with the
// scripted fake engine (exact command line and environment, events in order,
// one stream at a time, stop, the window minimized while streaming and back
// after the exit), and with the real engine against the service and agent
// simulators (the page sees connecting, streaming, ended and exit, and the
// screen shows the agent's picture).
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell_fixture.h"
#include "site_shell_test.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/agent_video.h"
#include "sim/service/control_bridge.h"
#include "sim/service/service_sim.h"
#include "tests/support/fake_engine_folder.h"
#include "tests/support/free_port.h"
#include "tests/support/need.h"

namespace tw::shell::testing {
namespace {

using nlohmann::json;

const std::string kShellWithFakeEngine = TW_SHELL_WITH_FAKE_ENGINE;
const std::string kShellWithEngine = TW_SHELL_WITH_ENGINE;
constexpr const char* kAccountToken = "acct-secret-42";
constexpr const char* kSessionToken = "sess-secret-41";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A page that listens for the engine's events, starts a stream twice (the
// second must be refused while the first runs), optionally stops it, and
// reports every event once the exit has come.
std::string stream_page(const json& target, const std::string& backend, bool stop) {
    return R"(<!doctype html><script src="/driver.js"></script><script>
var ipc = window.__TW_IPC__;
var events = [];
var exited;
var exitSeen = new Promise(function (r) { exited = r; });
var args = { target: )" + target.dump() + R"(, backend: )" + json(backend).dump() + R"(, accessToken: ')" +
           kAccountToken + R"(' };
ipc.listen('stream://event', function (e) {
  events.push(e.payload);
  if (e.payload && e.payload.event === 'exit') exited();
}).then(async function () {
  await twCall('start', 'start_stream', args);
  await twCall('second', 'start_stream', args);
  )" + (stop ? "await twCall('stop', 'stop_stream', {});" : "await twReport('ready', {});") + R"(
  await exitSeen;
  await twReport('events', events);
});
</script>)";
}

json fake_target() {
    return json{{"sessionId", "0f3a-11"}, {"host", "127.0.0.1"}, {"controlPort", 47001}, {"videoPort", 47002},
                {"audioPort", 47003},     {"inputPort", 47004},  {"token", kSessionToken}, {"codec", "h264"},
                {"fps", 60},              {"bitrateKbps", 20000}};
}

class ShellEngine : public SiteShellTest {
protected:
    std::unique_ptr<ShellProcess> start_shell(const std::string& program, const std::string& page,
                                              std::map<std::string, std::string> env) {
        return start_on_site(page, std::move(env), program);
    }

    // The shell's window is mapped (visible) or not (minimized).
    bool window_visible(const ShellProcess& shell) const { return shell.windows().size() == 1; }
};

TEST_F(ShellEngine, PageGetsTheEnginesLinesInOrderAndTheWindowStepsAsideWhileItStreams) {
    test::FakeEngineFolder fake;
    fake.stream_script(
        "dump\n"
        "err the engine's own log line\n"
        "await go\n"
        "out @tw {\"event\":\"connecting\"}\n"
        "hex 40747720" "7b226576656e74223a22ff227d" "0a\n"  // not UTF-8: skipped, later lines still come
        "out @tw {\"event\":\"streaming\"}\n"
        "touch streaming-written\n"
        "await end\n"
        "out @tw {\"event\":\"ended\",\"code\":3}\n"
        "exit 3\n");
    site_->page("/stream.html", stream_page(fake_target(), FakeSite::kSite, false));
    auto shell = start_shell(kShellWithFakeEngine, "/stream.html", {{"TW_FAKE_ENGINE_DIR", fake.path()}});

    EXPECT_EQ(report("start", *shell), (json{{"ok", true}, {"value", nullptr}, {"text", "null"}}));
    const auto second = report("second", *shell);
    EXPECT_EQ(second.value("error", ""), "a stream is already running") << second.dump();
    report("ready", *shell);
    ASSERT_TRUE(wait_until([&] { return window_visible(*shell); }));

    fake.release("go");
    ASSERT_TRUE(wait_until([&] { return fake.has("streaming-written"); }));
    EXPECT_TRUE(wait_until([&] { return !window_visible(*shell); })) << "the window was not minimized";
    fake.release("end");

    const auto events = report("events", *shell);
    EXPECT_EQ(events, json::parse(R"([{"event":"starting"},{"event":"connecting"},{"event":"streaming"},
                                      {"event":"ended","code":3},{"event":"exit","code":3}])"))
        << events.dump() << "\nengine.log:\n" << read_file(shell->log_dir() + "/engine.log").substr(0, 20000);
    EXPECT_TRUE(wait_until([&] { return window_visible(*shell); })) << "the window did not come back";

    // What the engine was given: its arguments without any token, the tokens in
    // its environment, the log folder, and no descriptor but its three streams.
    ASSERT_EQ(fake.runs().size(), 1u);
    const auto dump = fake.first_dump();
    std::vector<std::string> argv = dump["argv"];
    EXPECT_EQ(std::filesystem::path(argv.at(0)).parent_path(), std::filesystem::path(kShellWithFakeEngine).parent_path());
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              (std::vector<std::string>{"--stream", "--host", "127.0.0.1", "--port", "47001", "--video", "47002",
                                        "--audio", "47003", "--input", "47004", "--codec", "h264", "--fps", "60",
                                        "--bitrate", "20000", "--session", "0f3a-11", "--hud-transparency", "0",
                                        "--backend", FakeSite::kSite}));
    EXPECT_EQ(dump["env"]["TW_SESSION_TOKEN"], kSessionToken);
    EXPECT_EQ(dump["env"]["TW_ACCOUNT_TOKEN"], kAccountToken);
    EXPECT_EQ(dump["fds"], json::array({0, 1, 2}));
    EXPECT_EQ(dump["stdin"], "/dev/null");
    EXPECT_EQ(dump["cwd"], shell->log_dir());
    EXPECT_EQ(dump["stderr"], shell->log_dir() + "/engine.log");
    EXPECT_EQ(read_file(shell->log_dir() + "/engine.log"), "the engine's own log line\n");

    const std::string log = read_file(shell->log_dir() + "/shell.log");
    EXPECT_NE(log.find("] start_stream session 0f3a-11 host 127.0.0.1 h264 60fps 20000kbps\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] engine exited: exit code: 3\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(kSessionToken), std::string::npos);
    EXPECT_EQ(log.find(kAccountToken), std::string::npos);
    EXPECT_TRUE(shell->running());
}

TEST_F(ShellEngine, StopStreamEndsTheEngineAndThePageGetsExitCodeOne) {
    test::FakeEngineFolder fake;
    fake.stream_script("dump\nawait never\n");
    site_->page("/stop.html", stream_page(fake_target(), "https://api.localhost:9443/v1", true));
    auto shell = start_shell(kShellWithFakeEngine, "/stop.html", {{"TW_FAKE_ENGINE_DIR", fake.path()}});

    EXPECT_EQ(report("start", *shell).value("ok", false), true);
    EXPECT_EQ(report("second", *shell).value("error", ""), "a stream is already running");
    EXPECT_EQ(report("stop", *shell), (json{{"ok", true}, {"value", nullptr}, {"text", "null"}}));
    const auto events = report("events", *shell);
    EXPECT_EQ(events, json::parse(R"([{"event":"starting"},{"event":"exit","code":1}])")) << events.dump();
    EXPECT_NE(read_file(shell->log_dir() + "/shell.log").find("] engine exited: exit code: 1\n"), std::string::npos);
    EXPECT_EQ(fake.runs().size(), 1u);
}

// How a shell with a running engine is ended: the page closes its window, or
// the desktop session sends a signal to the shell, or the terminal to the
// shell's whole job (its process group).
struct ShellEnd {
    const char* name;
    int signal;     // 0: the page closes the window
    bool to_group;  // the signal goes to the shell's process group
};

void PrintTo(const ShellEnd& end, std::ostream* out) { *out << end.name; }

class ShellEndsWithARunningEngine : public ShellEngine, public ::testing::WithParamInterface<ShellEnd> {};

// A desktop session's end (SIGTERM), a terminal's Ctrl+C (SIGINT) and a closed
// terminal (SIGHUP), these two sent to the shell's job as a terminal sends
// them, end the shell as closing its window does: exit code 0 (the fixture also
// fails the test on a sanitizer's report at the exit), the engine goes on
// running and ends by itself, and the single-instance lock is given up, so the
// next shell starts as the one that runs.
TEST_P(ShellEndsWithARunningEngine, TheShellExitsWithCodeZeroAndTheEngineAndTheNextShellGoOn) {
    // Adopts the engine once its shell has ended, so its own end can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const ShellEnd end = GetParam();
    test::FakeEngineFolder fake;
    fake.stream_script("dump\ntouch running\nawait end\nexit 7\n");
    site_->page("/engine-runs.html", R"(<!doctype html><script src="/driver.js"></script><script>
var args = { target: )" + fake_target().dump() + R"(, backend: 'https://127.0.0.1:8443', accessToken: 'a' };
twCall('start', 'start_stream', args).then(function () {
  if (new URLSearchParams(location.search).has('close')) window.__TW_IPC__.invoke('plugin:window|close', { label: 'main' });
});
</script>)");
    site_->page("/next.html", R"(<!doctype html><script src="/driver.js"></script><script>twReport('next', {});</script>)");
    auto shell = start_shell(kShellWithFakeEngine, end.signal ? "/engine-runs.html" : "/engine-runs.html?close",
                             {{"TW_FAKE_ENGINE_DIR", fake.path()}});
    EXPECT_EQ(report("start", *shell).value("ok", false), true);
    ASSERT_TRUE(wait_until([&] { return fake.has("running"); })) << "the engine did not start";
    const pid_t engine = std::stoi(fake.runs().at(0));

    if (end.to_group) {
        // The shell leads its job's group, which this program is not in.
        ASSERT_EQ(::getpgid(shell->pid()), shell->pid());
        ASSERT_NE(::getpgrp(), shell->pid());
        ASSERT_EQ(::kill(-shell->pid(), end.signal), 0);
    } else if (end.signal) {
        ASSERT_EQ(::kill(shell->pid(), end.signal), 0);
    }
    EXPECT_EQ(shell->wait_exit(), std::optional<int>(0)) << shell->stderr_text();
    EXPECT_EQ(read_file(shell->log_dir() + "/shell.log").find("engine exited"), std::string::npos)
        << "the shell saw its engine end";

    // The engine was left running, as on close, and ends by itself.
    int status = 0;
    EXPECT_EQ(::waitpid(engine, &status, WNOHANG), 0) << "the engine ended with the shell";
    fake.release("end");
    ASSERT_EQ(::waitpid(engine, &status, 0), engine);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "engine wait status " << status;

    // The lock is free: a shell started now (same runtime folder) is the one
    // that runs and shows its page, not a second launch that hands over.
    auto next = start_shell(kShellWithFakeEngine, "/next.html", {{"XDG_RUNTIME_DIR", shell->home() + "/run"}});
    EXPECT_TRUE(site_->wait_report("next").has_value()) << "the next shell did not start; its stderr:\n"
                                                        << next->stderr_text();
    EXPECT_TRUE(next->running());
}

INSTANTIATE_TEST_SUITE_P(Ends, ShellEndsWithARunningEngine,
                         ::testing::Values(ShellEnd{"PageClosesTheWindow", 0, false},
                                           ShellEnd{"SIGTERM", SIGTERM, false},
                                           ShellEnd{"SIGINTToTheProcessGroup", SIGINT, true},
                                           ShellEnd{"SIGHUPToTheProcessGroup", SIGHUP, true}),
                         [](const ::testing::TestParamInfo<ShellEnd>& info) { return std::string(info.param.name); });

// Values of the page never reach the engine as options: a host or session id
// that begins with '-' fails the target rule, and no engine starts.
TEST_F(ShellEngine, PageValuesThatLookLikeEngineOptionsAreRefusedAndNothingStarts) {
    test::FakeEngineFolder fake;
    fake.stream_script("dump\nexit 0\n");
    json host = fake_target();
    host["host"] = "--probe-relays";
    json session = fake_target();
    session["sessionId"] = "--version";
    site_->page("/options.html", R"(<!doctype html><script src="/driver.js"></script><script>
(async function () {
  await twCall('host', 'start_stream', { target: )" + host.dump() + R"(, backend: 'https://127.0.0.1:8443', accessToken: 'a' });
  await twCall('session', 'start_stream', { target: )" + session.dump() + R"(, backend: 'https://127.0.0.1:8443', accessToken: 'a' });
})();
</script>)");
    auto shell = start_shell(kShellWithFakeEngine, "/options.html", {{"TW_FAKE_ENGINE_DIR", fake.path()}});

    for (const char* name : {"host", "session"}) {
        SCOPED_TRACE(name);
        const json answer = report(name, *shell);
        EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
        EXPECT_EQ(answer.value("error", ""), "invalid stream target") << answer.dump();
    }
    EXPECT_TRUE(fake.runs().empty()) << "an engine was started";
    EXPECT_EQ(read_file(shell->log_dir() + "/shell.log").find("start_stream"), std::string::npos);
}

// The real engine, started from the page against the simulators: the service
// (https on the service domain, trusted through the test certificate) relays
// the control connection to the agent, whose video endpoint streams a solid
// colour.
TEST_F(ShellEngine, RealEngineStreamsTheAgentsPictureFromThePage) {
    constexpr const char* kSession = "5e55-0001";
    sim::ServiceSim::Options service_options;
    service_options.tls_cert_file = cert_->cert_path();
    service_options.tls_key_file = cert_->key_path();
    sim::ServiceSim service(service_options);
    ASSERT_TRUE(service.start());
    sim::ControlBridge bridge(service);

    sim::AgentControl agent{sim::AgentControlOptions{}};
    ASSERT_TRUE(agent.start());
    bridge.add_session(kSession, "127.0.0.1", agent.port());
    sim::OptionTable table;
    sim::AgentVideoOptions video_options;
    sim::add_video_options(table, video_options);
    const char* argv[] = {"tw-sim-agent", "--video-picture", "solid:230,120,20", "--video-codec", "h264",
                          "--video-size", "640x360", "--video-fps", "30"};
    std::string error;
    ASSERT_TRUE(table.parse(static_cast<int>(std::size(argv)), const_cast<char**>(argv), error)) << error;
    TW_NEED(sim::VideoSource::encoder_available(video_options.spec.codec), "an H.264 encoder (FFmpeg's libx264)");
    sim::AgentVideo video;
    ASSERT_TRUE(video.start(video_options, agent.options().video_key, error)) << error;
    service.set_answer(sim::kIceCandidateGet,
                       sim::Answer::json(200, json{{"candidates", {{{"ip", "127.0.0.1"}, {"port", video.port()},
                                                                    {"kind", "srflx"}}}}}
                                                  .dump()));

    // The engine's own media ports (the agent's video endpoint comes from the service's candidate).
    const std::uint16_t video_port = tw::test::free_udp_port();
    const std::uint16_t audio_port = tw::test::free_udp_port();
    const std::uint16_t input_port = tw::test::free_udp_port();
    ASSERT_TRUE(video_port && audio_port && input_port);
    const json target = {{"sessionId", kSession}, {"host", "127.0.0.1"},    {"controlPort", agent.port()},
                         {"videoPort", video_port}, {"audioPort", audio_port}, {"inputPort", input_port},
                         {"token", kSessionToken}, {"codec", "h264"}, {"fps", 30},
                         {"bitrateKbps", 4000},    {"audioOff", true}};
    const std::string backend = "https://localhost:" + std::to_string(service.port());
    site_->page("/play.html", stream_page(target, backend, false));
    auto shell = start_shell(kShellWithEngine, "/play.html",
                             {{"TW_TEST_CA_FILE", cert_->cert_path()},
                              {"TW_HANDSHAKE_TIME_SCALE", "0.1"},
                              {"SDL_AUDIODRIVER", "dummy"},
                              {"no_proxy", "*"},
                              {"NO_PROXY", "*"}});

    EXPECT_EQ(report("start", *shell).value("ok", false), true);
    report("ready", *shell);

    // While it streams, the shell's window is out of the way and the screen's
    // middle shows the agent's colour.
    int r = 0, g = 0, b = 0;
    const bool shown = wait_until([&] {
        return display_->pixel(800, 500, r, g, b) && std::abs(r - 230) <= 16 && std::abs(g - 120) <= 16 &&
               std::abs(b - 20) <= 16;
    });
    EXPECT_TRUE(shown) << "screen centre " << r << "," << g << "," << b << "; frames sent " << video.frames_sent()
                       << "\nengine.log:\n" << read_file(shell->log_dir() + "/engine.log").substr(0, 20000)
                       << "\nlauncher.log:\n" << read_file(shell->log_dir() + "/launcher.log").substr(0, 20000);
    // The picture may reach the screen a moment before the window manager has
    // the shell's window out of the way.
    EXPECT_TRUE(wait_until([&] { return !window_visible(*shell); })) << "the window was not minimized";

    // The agent ends the session: the engine says so and exits with code 0.
    agent.close_connections();
    const auto events = report("events", *shell);
    EXPECT_EQ(events, json::parse(R"([{"event":"starting"},{"event":"connecting"},{"event":"streaming"},
                                      {"event":"ended","code":0},{"event":"exit","code":0}])"))
        << events.dump() << "\nengine.log:\n" << read_file(shell->log_dir() + "/engine.log").substr(0, 20000);
    EXPECT_TRUE(wait_until([&] { return window_visible(*shell); })) << "the window did not come back";
    video.stop();
}

}  // namespace
}  // namespace tw::shell::testing
