/*
 * Runs the page commands against real child processes: a scripted fake engine plays
 * tarnwhistle-stream, and a recording application keeps what the page and the window would have
 * received. A typical test writes the script first, starts a stream through the registered command
 * bodies, then waits for the recorded exit and focus before it reads the actions, the shell log or
 * the engine's dump. Scripts that must not run ahead stop at an await until the test releases
 * them. The parameterized tables cover the command line, refusals, accepted backends and argument
 * errors, and the last test maps exit codes without a process.
 */
#include "engine/engine_runs.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/engine_commands.h"
#include "engine/status_lines.h"
#include "lib/app_handle_guard.h"
#include "tests/support/fake_engine_folder.h"
#include "tests/support/recording_app.h"

namespace tw::shell {
namespace {

using nlohmann::json;
using test::FakeEngineFolder;
using test::RecordingApp;
using test::wait_until;

const char* kSite = "https://127.0.0.1:8443";
// The two tokens are unlike the other texts in the tests, so one search for each shows whether it
// has got into an argument or the log.
const char* kSessionToken = "sess-secret-41";
const char* kAccountToken = "acct-secret-42";

// Passes every check of a start; the tables change single keys of it. Its numbers return in
// kCommonArgs and in the expected log line.
json valid_target() {
    return json{{"sessionId", "0f3a-11"}, {"host", "127.0.0.1"}, {"controlPort", 47001}, {"videoPort", 47002},
                {"audioPort", 47003},     {"inputPort", 47004},  {"token", kSessionToken}, {"codec", "h264"},
                {"fps", 60},              {"bitrateKbps", 20000}};
}

// The JSON library sorts object keys, so expected and received payloads compare as text whatever
// order the engine wrote: {"b":1,"a":2} becomes {"a":2,"b":1} on both sides.
std::string event_action(const json& value) { return "stream://event " + value.dump(); }
std::string exit_action(int code) { return event_action({{"event", "exit"}, {"code", code}}); }

// Applications are never freed: a run's reader and watcher threads hold them and
// may outlive the test body by a moment. The list itself is never destroyed
// either, so they stay reachable to the end (and LeakSanitizer sees them held).
std::vector<RecordingApp*>& kept_apps() {
    static auto* apps = new std::vector<RecordingApp*>;
    return *apps;
}

class EngineRuns : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TW_FAKE_ENGINE_DIR", fake_.path().c_str(), 1);
        app_ = new RecordingApp(logs_.path() / "logs");
        kept_apps().push_back(app_);
        register_engine_commands(bodies_, *app_, engine_, {kSite, "localhost"});
    }

    BodyAnswer start(const json& target, const std::string& backend = kSite,
                     const std::string& access_token = kAccountToken) {
        return bodies_.start_stream(json{{"target", target}, {"backend", backend}, {"accessToken", access_token}});
    }
    BodyAnswer stop() { return bodies_.stop_stream(json::object()); }
    // Waits for a run's end to be reported completely (the exit event, then the window back).
    bool wait_for_end(int code) { return app_->wait_for(exit_action(code)) && app_->wait_for("focus"); }

    test::TempFolder logs_;
    FakeEngineFolder fake_;
    RecordingApp* app_ = nullptr;
    CommandBodies bodies_;
    std::shared_ptr<Engine> engine_ = std::make_shared<Engine>();
};

// The command line, the environment, the folder and the streams the engine gets.
struct LaunchCase {
    const char* name;
    // Keys laid over valid_target; a key given here replaces the value there.
    json target_changes;
    std::string backend;
    std::vector<std::string> args;
};

// Lets a failing case show up by its name; without it the framework prints the raw bytes of the
// struct.
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class EngineLaunch : public EngineRuns, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(EngineLaunch, EngineGetsExactlyItsArgumentsAndTheTokensOnlyInItsEnvironment) {
    const auto& c = GetParam();
    fake_.stream_script("dump\nerr this run's standard error\nexit 0\n");
    // The previous run's engine.log moves aside; tokens the shell itself inherited are replaced.
    std::filesystem::create_directories(app_->log_folder());
    std::ofstream(app_->log_folder() / "engine.log") << "the run before\n";
    ::setenv("TW_SESSION_TOKEN", "inherited-session", 1);
    ::setenv("TW_ACCOUNT_TOKEN", "inherited-account", 1);

    json target = valid_target();
    target.update(c.target_changes);
    auto answer = start(target, c.backend);
    ::unsetenv("TW_SESSION_TOKEN");
    ::unsetenv("TW_ACCOUNT_TOKEN");
    ASSERT_FALSE(answer.error) << *answer.error;
    ASSERT_FALSE(answer.argument_error);
    EXPECT_EQ(answer.value, nullptr);
    // The dump and both logs are complete only after the exit has been reported.
    ASSERT_TRUE(wait_for_end(0));

    const auto dump = fake_.first_dump();
    ASSERT_TRUE(dump.contains("argv"));
    std::vector<std::string> argv = dump["argv"];
    ASSERT_FALSE(argv.empty());
    // Only the file name is compared, since the folder is that of the test executable.
    EXPECT_EQ(std::filesystem::path(argv[0]).filename(), "tarnwhistle-stream");
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), c.args);
    for (const auto& a : argv) {
        EXPECT_EQ(a.find(kSessionToken), std::string::npos) << a;
        EXPECT_EQ(a.find(kAccountToken), std::string::npos) << a;
    }
    EXPECT_EQ(dump["env"]["TW_SESSION_TOKEN"], kSessionToken);
    EXPECT_EQ(dump["env"]["TW_ACCOUNT_TOKEN"], kAccountToken);
    EXPECT_EQ(dump["cwd"], app_->log_folder().string());
    EXPECT_EQ(dump["stdin"], "/dev/null");
    // rfind with position 0 is a test for a prefix; the pipe's number after it differs from run to
    // run.
    EXPECT_EQ(dump["stdout"].get<std::string>().rfind("pipe:", 0), 0u);
    EXPECT_EQ(dump["stderr"], (app_->log_folder() / "engine.log").string());
    // Nothing beyond the three standard streams is inherited, neither the pipe's other ends nor a
    // second copy of the log descriptor.
    EXPECT_EQ(dump["fds"], json::array({0, 1, 2}));
    // A process group of its own in the shell's session: a terminal's signals
    // to the shell's job pass it by.
    EXPECT_EQ(dump["processGroup"], dump["pid"]);
    // Only the group is new: the engine stays in the session that the test itself belongs to.
    EXPECT_EQ(dump["session"], ::getsid(0));

    EXPECT_EQ(test::read_whole_file(app_->log_folder() / "engine.log.1"), "the run before\n");
    EXPECT_EQ(test::read_whole_file(app_->log_folder() / "engine.log"), "this run's standard error\n");
    const std::string log = app_->shell_log_text();
    EXPECT_NE(log.find("] start_stream session 0f3a-11 host 127.0.0.1 h264 60fps 20000kbps\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] engine exited: exit code: 0\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(kSessionToken), std::string::npos);
    EXPECT_EQ(log.find(kAccountToken), std::string::npos);
    // The backend is kept out of the log as well, query and fragment included.
    EXPECT_EQ(log.find(c.backend), std::string::npos);
}

// The middle part, present in each launch. engine_arguments puts the optional flags before it and
// the transparency and the backend after it.
const std::vector<std::string> kCommonArgs = {
    "--stream", "--host",  "127.0.0.1", "--port", "47001", "--video",   "47002",   "--audio",
    "47003",    "--input", "47004",     "--codec", "h264", "--fps",     "60",      "--bitrate",
    "20000",    "--session", "0f3a-11"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A missing text, an empty text and a false flag all leave their option out, so the third case
// expects the same shape as the first. EveryOption also sends hwaccel, which gives no argument.
// The backend is handed on unchanged, down to "?x=1#f".
INSTANTIATE_TEST_SUITE_P(
    Table, EngineLaunch,
    ::testing::Values(
        LaunchCase{"OnlyRequired", json::object(), kSite,
                   concat(kCommonArgs, {"--hud-transparency", "0", "--backend", kSite})},
        LaunchCase{"EveryOption",
                   {{"lang", "ru"}, {"audioOff", true}, {"noGrab", true}, {"hotkeys", "Ctrl+Q=end;F11=full"},
                    {"hudTransparency", 40}, {"hwaccel", "vaapi"}},
                   "https://api.localhost/v1/?x=1#f",
                   concat(concat({"--lang", "ru", "--no-audio", "--no-grab", "--hotkeys", "Ctrl+Q=end;F11=full"},
                                 kCommonArgs),
                          {"--hud-transparency", "40", "--backend", "https://api.localhost/v1/?x=1#f"})},
        LaunchCase{"FlagsFalseAndEmptyTexts",
                   {{"lang", ""}, {"audioOff", false}, {"noGrab", false}, {"hotkeys", ""}}, "https://127.0.0.1:8443/api",
                   concat(kCommonArgs, {"--hud-transparency", "0", "--backend", "https://127.0.0.1:8443/api"})},
        LaunchCase{"OnlyGrabOff", {{"noGrab", true}, {"lang", "en"}}, kSite,
                   concat(concat({"--lang", "en", "--no-grab"}, kCommonArgs),
                          {"--hud-transparency", "0", "--backend", kSite})}),
    [](const auto& info) { return std::string(info.param.name); });

// Five kinds of line must leave no event: plain output, the prefix in capitals, broken JSON, bytes
// that are not UTF-8 and an overlong line. Only the last is logged. A value after the prefix need
// not be an object, so 42 arrives as it is.
TEST_F(EngineRuns, PageGetsStartingTheEnginesLinesUnchangedAndTheExitInOrder) {
    // The engine waits until the start has answered, so "starting" comes first.
    fake_.stream_script(
        "await go\n"
        "out @tw {\"event\":\"connecting\"}\n"
        "out plain engine chatter\n"
        "out @TW {\"event\":\"upper\"}\n"
        "out @tw {\"event\":\n"
        "hex 40747720" "7b226576656e74223a22ff227d" "0a\n"  // @tw {"event":"\xff"}: not UTF-8
        "out @tw   {\"b\":1,\"a\":[1,2.5,\"x\",null]}  \n"
        "hex 40747720" "7b226576656e74223a2263726c66227d" "0d0a\n"  // ends in CR LF
        "out @tw {\"event\":\"" + std::string(kMaxOutputLine, 'x') + "\"}\n"  // over the line bound: dropped
        "out @tw {\"event\":\"streaming\"}\n"
        "out @tw {\"event\":\"streaming\",\"n\":2}\n"
        "out @tw 42\n"
        "out @tw {\"event\":\"ended\",\"code\":3}\n"
        "exit 3\n");
    auto answer = start(valid_target());
    ASSERT_FALSE(answer.error) << *answer.error;
    fake_.release("go");
    ASSERT_TRUE(wait_for_end(3));

    // The window is minimized once, before the first "streaming" is forwarded; the second one
    // passes without it.
    const std::vector<std::string> expected = {
        event_action({{"event", "starting"}}),
        event_action({{"event", "connecting"}}),
        event_action(json::parse(R"({"b":1,"a":[1,2.5,"x",null]})")),
        event_action({{"event", "crlf"}}),
        "minimize",
        event_action({{"event", "streaming"}}),
        event_action({{"event", "streaming"}, {"n", 2}}),
        event_action(42),
        event_action({{"event", "ended"}, {"code", 3}}),
        exit_action(3),
        "focus",
    };
    // Comparing the whole list also catches an extra, missing or misplaced action.
    EXPECT_EQ(app_->actions(), expected);
    const std::string log = app_->shell_log_text();
    EXPECT_NE(log.find("] engine exited: exit code: 3\n"), std::string::npos);
    // The number is written out here, so a change of kMaxOutputLine, now 65536, makes this test
    // fail.
    const std::string dropped = "] start_stream: an engine output line over 65536 bytes was dropped\n";
    ASSERT_NE(log.find(dropped), std::string::npos) << log;
    EXPECT_EQ(log.find(dropped, log.find(dropped) + 1), std::string::npos) << "logged more than once";
}

// The engine goes on when the shell closes: its status line and its end arrive
// after the application has shut down and been freed, and are ignored by it.
TEST_F(EngineRuns, ARunThatOutlivesTheApplicationLeavesItAloneAndStillLogsItsEnd) {
    fake_.stream_script("await go\nout @tw {\"event\":\"streaming\"}\nexit 4\n");
    const auto late_logs = logs_.path() / "late";
    // This application is not in kept_apps, because the test frees it itself while the run goes
    // on.
    auto* app = new RecordingApp(late_logs);
    auto guard = std::make_shared<AppHandleGuard>(*app);
    {
        // The bodies hold on to the handle, so they end before it is freed.
        CommandBodies bodies;
        register_engine_commands(bodies, *guard, engine_, {kSite, "localhost"});
        auto answer =
            bodies.start_stream(json{{"target", valid_target()}, {"backend", kSite}, {"accessToken", kAccountToken}});
        ASSERT_FALSE(answer.error) << *answer.error;
    }
    ASSERT_TRUE(app->wait_for(event_action({{"event", "starting"}})));

    // The shell's exit: the handle shuts down, then the application and the handle are freed
    // (a thread still reaching either is reported by the address sanitizer).
    guard->shut_down();
    delete app;
    guard.reset();
    // Released after everything is freed, so "streaming" and the exit meet no application.
    fake_.release("go");

    // The log file is read straight from the disk: no recorder is left to ask.
    ASSERT_TRUE(wait_until([&] {
        return test::read_whole_file(late_logs / "shell.log").find("] engine exited: exit code: 4\n") !=
               std::string::npos;
    }));
    // The run is over: the next start is not refused.
    fake_.stream_script("exit 0\n");
    // Both sets of bodies share engine_, so this start finds the slot that the first run's watcher
    // has emptied.
    ASSERT_FALSE(start(valid_target()).error);
    ASSERT_TRUE(wait_for_end(0));
}

TEST_F(EngineRuns, OneStreamAtATimeAndStopReportsCodeOne) {
    // The await is never released, so this engine runs until the stop ends it.
    fake_.stream_script("dump\nawait never\n");
    ASSERT_FALSE(start(valid_target()).error);
    // The process must have noted its id before the test can read it.
    ASSERT_TRUE(wait_until([&] { return fake_.runs().size() == 1; }));

    auto second = start(valid_target());
    ASSERT_TRUE(second.error);
    EXPECT_EQ(*second.error, "a stream is already running");
    // The running engine was left alone and no second one started.
    const pid_t pid = std::stoi(fake_.runs().front());
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(fake_.runs().size(), 1u);

    auto stopped = stop();
    EXPECT_FALSE(stopped.error);
    EXPECT_EQ(stopped.value, nullptr);
    // Code 1 stands for the stop; the bare signal 9 would have given 137.
    ASSERT_TRUE(wait_for_end(1));
    EXPECT_NE(app_->shell_log_text().find("] engine exited: exit code: 1\n"), std::string::npos);
    const auto actions = app_->actions();
    EXPECT_EQ(actions.back(), "focus");
    EXPECT_EQ(actions[actions.size() - 2], exit_action(1));

    // Idle again: the next start runs a new engine.
    fake_.stream_script("dump\nexit 0\n");
    // No pause is needed: the watcher empties the slot before it emits the exit.
    ASSERT_FALSE(start(valid_target()).error);
    EXPECT_TRUE(wait_until([&] { return fake_.runs().size() == 2; }));
}

TEST_F(EngineRuns, AnEngineLogThatCannotBeOpenedLeavesStandardErrorOnTheNullDevice) {
    // engine.log is a folder that cannot be moved aside (its .1 name is a folder with content).
    std::filesystem::create_directories(app_->log_folder() / "engine.log");
    std::filesystem::create_directories(app_->log_folder() / "engine.log.1" / "kept");
    fake_.stream_script("dump\nerr nowhere to go\nexit 0\n");
    auto answer = start(valid_target());
    ASSERT_FALSE(answer.error) << *answer.error;
    ASSERT_TRUE(wait_for_end(0));
    EXPECT_EQ(fake_.first_dump()["stderr"], "/dev/null");
    EXPECT_TRUE(std::filesystem::is_directory(app_->log_folder() / "engine.log"));
}

TEST_F(EngineRuns, StopWithoutAnEngineChangesNothing) {
    auto stopped = stop();
    EXPECT_FALSE(stopped.error);
    EXPECT_EQ(stopped.value, nullptr);
    EXPECT_TRUE(app_->actions().empty());
    // A stop with an empty slot does not even create the log.
    EXPECT_FALSE(std::filesystem::exists(app_->log_folder() / "shell.log"));
}

TEST_F(EngineRuns, DeathBySignalReportsOneHundredTwentyEightPlusTheSignal) {
    // Nobody asked for a stop, so signal 15 counts as 128 + 15 = 143.
    fake_.stream_script("raise 15\n");
    ASSERT_FALSE(start(valid_target()).error);
    ASSERT_TRUE(wait_for_end(128 + SIGTERM));
    EXPECT_NE(app_->shell_log_text().find("] engine exited: exit code: 143\n"), std::string::npos);
}

struct RefusalCase {
    const char* name;
    json target_changes;
    std::string backend;
    std::string access_token;
    std::string expected;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class StartRefused : public EngineRuns, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartRefused, AnswersTheTextAndStartsAndLogsNothing) {
    const auto& c = GetParam();
    // An engine started by mistake would dump and so create the runs entry that is looked for
    // below.
    fake_.stream_script("dump\n");
    json target = valid_target();
    target.update(c.target_changes);
    auto answer = start(target, c.backend, c.access_token);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(*answer.error, c.expected);
    // The refusals come before the log folder is created and the first line is written.
    EXPECT_FALSE(std::filesystem::exists(app_->log_folder() / "shell.log"));
    EXPECT_TRUE(app_->actions().empty());
    EXPECT_FALSE(fake_.has("runs"));
}

// TargetBeforeToken and TargetBeforeBackend break two rules at once, and the answer names the
// target, which is checked first. "evillocalhost" ends in "localhost" but has no dot before it, so
// it is not a subdomain. The site's own host must match in scheme and port too: 9443 is refused
// where 8443 is configured.
INSTANTIATE_TEST_SUITE_P(
    Table, StartRefused,
    ::testing::Values(
        RefusalCase{"PortZero", {{"videoPort", 0}}, kSite, kAccountToken, "invalid stream target"},
        RefusalCase{"HudOver", {{"hudTransparency", 91}}, kSite, kAccountToken, "invalid stream target"},
        RefusalCase{"TargetBeforeToken", {{"codec", "H264"}}, kSite, "", "invalid stream target"},
        RefusalCase{"TargetBeforeBackend", {{"fps", 0}}, "https://elsewhere.test", kAccountToken,
                    "invalid stream target"},
        RefusalCase{"HttpOnServiceDomain", json::object(), "http://localhost/", kAccountToken, "unexpected backend"},
        RefusalCase{"HostMerelyEndingInDomain", json::object(), "https://evillocalhost", kAccountToken,
                    "unexpected backend"},
        RefusalCase{"OtherHost", json::object(), "https://elsewhere.test", kAccountToken, "unexpected backend"},
        RefusalCase{"SiteHostOtherPort", json::object(), "https://127.0.0.1:9443", kAccountToken, "unexpected backend"},
        RefusalCase{"SiteHostOverHttp", json::object(), "http://127.0.0.1:8443", kAccountToken, "unexpected backend"},
        RefusalCase{"BackendNotAUrl", json::object(), "not a url", kAccountToken, "invalid URL"},
        RefusalCase{"EmptyAccountToken", json::object(), kSite, "", "invalid account token"},
        RefusalCase{"AccountTokenWithLineFeed", json::object(), kSite, "a\nb", "invalid account token"},
        RefusalCase{"AccountTokenWithC1", json::object(), kSite, "a\xC2\x9B", "invalid account token"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BackendCase {
    const char* name;
    std::string backend;
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

class BackendAccepted : public EngineRuns, public ::testing::WithParamInterface<BackendCase> {};

TEST_P(BackendAccepted, EngineStarts) {
    fake_.stream_script("exit 0\n");
    auto answer = start(valid_target(), GetParam().backend);
    ASSERT_FALSE(answer.error) << *answer.error;
    EXPECT_TRUE(wait_for_end(0));
}

// The counterpart of the refusals: the site may carry a path, and a host of the service domain may
// use another port, here 9000.
INSTANTIATE_TEST_SUITE_P(Table, BackendAccepted,
                         ::testing::Values(BackendCase{"SiteOrigin", kSite},
                                           BackendCase{"SiteOriginWithPath", "https://127.0.0.1:8443/api/v1"},
                                           BackendCase{"ServiceDomain", "https://localhost"},
                                           BackendCase{"SubdomainOfServiceDomain", "https://api.localhost:9000/x"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ArgumentCase {
    const char* name;
    // The raw argument value, which may lack keys or not be an object at all.
    json args;
    std::string key;
    std::string text;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class StartArguments : public EngineRuns, public ::testing::WithParamInterface<ArgumentCase> {};

// An argument error is kept apart from the error of a command: here the arguments could not be
// read, and no engine was started.
TEST_P(StartArguments, ArgumentErrorsComeInTheCommandsOrder) {
    const auto& c = GetParam();
    // Calls the body directly, because the helper start always sends all three keys.
    auto answer = bodies_.start_stream(c.args);
    ASSERT_TRUE(answer.argument_error);
    EXPECT_EQ(answer.argument_error->key, c.key);
    EXPECT_EQ(answer.argument_error->reader_text, c.text);
    EXPECT_FALSE(fake_.has("runs"));
}

// Arguments are read in the order target, backend, accessToken, and the first failure is the
// answer. With fps as 60.0 the target is refused although the number is whole, and the missing
// backend is not mentioned. An array counts as an object without keys, and null is not taken for
// an absent key.
INSTANTIATE_TEST_SUITE_P(
    Table, StartArguments,
    ::testing::Values(
        ArgumentCase{"NoArguments", json::object(), "target", "command start_stream missing required key target"},
        ArgumentCase{"NotAnObject", json::array(), "target", "command start_stream missing required key target"},
        ArgumentCase{"TargetFirst", {{"target", 5}}, "target", "invalid type: integer `5`, expected struct StreamTarget"},
        ArgumentCase{"BadTargetBeforeMissingBackend", {{"target", {{"fps", 60.0}}}}, "target",
                     "invalid type: floating point `60.0`, expected u32"},
        ArgumentCase{"MissingBackend", {{"target", valid_target()}}, "backend",
                     "command start_stream missing required key backend"},
        ArgumentCase{"BackendNumber", {{"target", valid_target()}, {"backend", 5}}, "backend",
                     "invalid type: integer `5`, expected a string"},
        ArgumentCase{"MissingAccessToken", {{"target", valid_target()}, {"backend", kSite}}, "accessToken",
                     "command start_stream missing required key accessToken"},
        ArgumentCase{"AccessTokenNull", {{"target", valid_target()}, {"backend", kSite}, {"accessToken", nullptr}},
                     "accessToken", "invalid type: null, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineRuns, PoisonedStateRefusesStartAndStop) {
    try {
        // The lock is destroyed while the exception unwinds, which marks the state as poisoned.
        // Each test has its own engine_, so the mark ends with this test.
        auto held = engine_->child->lock();
        throw std::runtime_error("failed while holding the engine state");
    } catch (const std::runtime_error&) {
    }
    auto started = start(valid_target());
    ASSERT_TRUE(started.error);
    EXPECT_EQ(*started.error, "engine state poisoned");
    auto stopped = stop();
    ASSERT_TRUE(stopped.error);
    EXPECT_EQ(*stopped.error, "engine state poisoned");
    EXPECT_FALSE(fake_.has("runs"));
}

TEST(EngineExitCodes, MappedAndWritten) {
    struct Case {
        ChildExit exit;
        bool stopped;
        std::int32_t code;
        const char* text;
    };
    // Each row holds signaled, exit code and signal, then the stop flag. SIGTERM stays 143 even
    // after a stop, because only SIGKILL is turned into 1.
    const Case cases[] = {
        {{false, 0, 0}, false, 0, "exit code: 0"},
        {{false, 5, 0}, false, 5, "exit code: 5"},
        {{false, 255, 0}, false, 255, "exit code: 255"},
        {{true, 0, SIGKILL}, true, 1, "exit code: 1"},
        {{true, 0, SIGKILL}, false, 137, "exit code: 137"},
        {{true, 0, SIGTERM}, true, 143, "exit code: 143"},
        {{true, 0, SIGSEGV}, false, 139, "exit code: 139"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine_exit_code(c.exit, c.stopped), c.code);
        EXPECT_EQ(exit_status_text(c.code), c.text);
    }
    // Seen as a signed number this is negative, which selects the hex form; 255 above stays
    // decimal.
    EXPECT_EQ(exit_status_text(static_cast<std::int32_t>(0xC0000005u)), "exit code: 0xc0000005");
    EXPECT_EQ(exit_status_text(-1), "exit code: 0xffffffff");
}

}  // namespace
}  // namespace tw::shell
