// The engine's modes that end without a session, run as the real program:
// status lines on standard output, exit codes, messages for a person.
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "child_process.h"
#include "tests/support/need.h"

namespace tw::e2e {
namespace {

const std::string kEngine = TW_ENGINE_PATH;
const std::string kEndedUsage = R"(@tw {"event":"ended","code":2})";
// Compared as a whole line, so the order of the JSON keys and the wording of the error are both
// part of what the relay probe tests fix.
const std::string kRelayMissing =
    R"(@tw {"event":"relayProbe","error":"missing --backend or TW_ACCOUNT_TOKEN"})";
const std::string kDirectText =
    "Tarnwhistle: This is the Tarnwhistle stream engine.\n\nStart the Tarnwhistle app to play: it "
    "opens this engine itself.\n";

// GoogleTest builds a new fixture for each test, so each test has its own folder, used as home,
// settings, runtime and working folder. Runs inside one test share that folder and whatever
// earlier runs left in it.
class EngineModes : public ::testing::Test {
protected:
    ChildOptions options(std::vector<std::string> args,
                         std::map<std::string, std::string> extra_env = {}) {
        ChildOptions o;
        o.args.push_back(kEngine);
        o.args.insert(o.args.end(), args.begin(), args.end());
        // No DISPLAY and no tokens here: the engine runs headless and without credentials unless a
        // test adds them. The test's own environment is not inherited, so a developer's desktop
        // cannot change the outcome.
        o.env = {{"HOME", dir_.path()},
                 {"XDG_CONFIG_HOME", dir_.path() + "/config"},
                 {"XDG_DATA_HOME", dir_.path() + "/data"},
                 {"XDG_RUNTIME_DIR", dir_.path()},
                 {"PATH", "/usr/bin:/bin"}};
        // Assignment replaces as well as adds, so a test can also override one of the base values
        // above.
        for (auto& [k, v] : extra_env) o.env[k] = v;
        o.cwd = dir_.path();
        return o;
    }
    // A timeout is recorded with EXPECT and the result is still returned; exited is then false, so
    // the callers' ASSERT_TRUE(r.exited) ends the test. The bound is run_child's default of 30
    // seconds.
    ChildResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        auto r = run_child(options(std::move(args), std::move(env)));
        EXPECT_FALSE(r.timed_out) << "engine did not end within the bounded wait";
        return r;
    }
    // A log that does not exist reads as empty text, not as an error.
    std::string log_file() const { return read_file(dir_.path() + "/launcher.log"); }

    TempDir dir_;
};

// Compares whole lines, each match adding 1: "0.4.448" inside a longer line is not counted.
int count_lines_equal(const ChildResult& r, const std::string& text) {
    int n = 0;
    for (const auto& l : r.out_lines()) n += l == text;
    return n;
}

// A version flag wins wherever an option may stand, before or after a mode flag, a complete set of
// stream options or a link. The tokens are set so that a streaming or probing run would not be
// held back by a missing one.
TEST_F(EngineModes, VersionPrintsVersionAndNothingElse) {
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"-v"},
        {"--version", "--stream"},
        {"--stream", "--host", "h", "--session", "s", "-v"},
        {"--probe", "--version"},
        {"tarnwhistle://session?host=h&token=t", "--version"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const auto r = run(args, {{"TW_ACCOUNT_TOKEN", "acct"}, {"TW_SESSION_TOKEN", "sess"}});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(count_lines_equal(r, "0.4.448"), 1) << r.out;
        EXPECT_TRUE(r.status_lines().empty()) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_NE(log_file().find("] [info] ["), std::string::npos);
    // Version and build id are literals here and in the count above, so they must change together
    // with the engine's. The log is looked at once, after all the cases, and the text may come
    // from any of their runs.
    EXPECT_NE(log_file().find("Tarn Whistle Launcher 0.4.448 (4792e94)"), std::string::npos);
}

TEST_F(EngineModes, ProbeListsDecodableCodecs) {
    const auto r = run({"--probe"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    // The expectation follows the libavcodec this test is linked with: without an HEVC decoder in
    // it, h264 alone is expected. It holds as long as the engine uses a library with the same
    // decoders.
    const bool hevc = avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr;
    const std::string expect = hevc ? R"(@tw {"event":"probe","decodeCodecs":["h264","hevc"]})"
                                    : R"(@tw {"event":"probe","decodeCodecs":["h264"]})";
    ASSERT_EQ(r.status_lines(), std::vector<std::string>{expect}) << r.out;
}

// One row of a table test: name labels a failure through SCOPED_TRACE, args leave out the program
// path, and env is laid over the fixture's base environment.
struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

// Both values contain SECRET, so a single search finds either token wherever it leaks.
const std::map<std::string, std::string> kTokens = {{"TW_SESSION_TOKEN", "sess-SECRET-1"},
                                                    {"TW_ACCOUNT_TOKEN", "acct-SECRET-2"}};
// A full set of stream options; most cases take one away or replace it, so that the usage error
// has a single cause.
const std::vector<std::string> kGood = {"--stream", "--host", "10.0.0.5", "--session", "s-1",
                                        "--backend", "https://api.example.net"};

std::vector<std::string> without(const std::vector<std::string>& args, const std::string& opt) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == opt) {
            // Steps onto the value; the loop's own increment then passes it. If the option is
            // last, the index runs past the end and the loop simply stops.
            ++i;
            continue;
        }
        out.push_back(args[i]);
    }
    return out;
}

std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST_F(EngineModes, StreamUsageErrorWritesOnlyEndedLine) {
    auto no_account = kTokens;
    no_account.erase("TW_ACCOUNT_TOKEN");
    // Set but empty is a different input from unset, and both must count as missing.
    auto empty_account = kTokens;
    empty_account["TW_ACCOUNT_TOKEN"] = "";
    auto no_session_token = kTokens;
    no_session_token.erase("TW_SESSION_TOKEN");
    // Swaps the backend and keeps the rest of kGood, so the URL is the only thing wrong.
    auto backend_is = [](const std::string& url) {
        auto a = without(kGood, "--backend");
        a.push_back("--backend");
        a.push_back(url);
        return a;
    };
    const std::vector<UsageCase> cases = {
        {"nothing", {"--stream"}, {}},
        {"only tokens", {"--stream"}, kTokens},
        {"no host", without(kGood, "--host"), kTokens},
        {"no session", without(kGood, "--session"), kTokens},
        {"no backend", without(kGood, "--backend"), kTokens},
        {"no account token", kGood, no_account},
        {"empty account token", kGood, empty_account},
        {"no session token", kGood, no_session_token},
        {"ftp backend", backend_is("ftp://api.example.net"), kTokens},
        {"backend without host", backend_is("https://"), kTokens},
        {"upper-case scheme", backend_is("HTTPS://api.example.net"), kTokens},
        {"link without host",
         with(without(kGood, "--host"), {"tarnwhistle://session?token=t&port=5000"}), kTokens},
        {"invalid number before the host",
         with({"--stream", "--fps", "0", "--host", "h"}, {"--session", "s", "--backend", "https://b"}),
         kTokens},
        // A value is never a mode: these are stream-mode usage errors, not a
        // probe, a relay probe or the version.
        {"mode flag as the host", with({"--stream", "--host", "--probe"}, without(kGood, "--host")), kTokens},
        {"relay probe as the host", with({"--stream", "--host", "--probe-relays"}, without(kGood, "--host")),
         kTokens},
        {"version as the session", with({"--stream", "--session", "--version"}, without(kGood, "--session")),
         kTokens},
        {"host beginning with a dash", with({"--stream", "--host", "-x"}, without(kGood, "--host")), kTokens},
        {"injected status line in a value",
         with({"--stream", "--fps", "1\n@tw {\"event\":\"streaming\"}", "--host", "h"},
              {"--session", "s", "--backend", "https://b"}),
         kTokens},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.args, c.env);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 2);
        // Equality of the whole list also covers the injected value: printed raw, its line break
        // would put "@tw {"event":"streaming"}" at the start of a line, and the list would have
        // two entries.
        EXPECT_EQ(r.status_lines(), std::vector<std::string>{kEndedUsage}) << r.out;
        EXPECT_NE(r.out.find("[critical] ["), std::string::npos);
        EXPECT_NE(r.out.find("--stream needs --host, --session, --backend, TW_SESSION_TOKEN and "
                             "TW_ACCOUNT_TOKEN"),
                  std::string::npos);
        // The tokens never reach a log.
        for (const auto& where : {r.out, r.err, log_file()}) {
            EXPECT_EQ(where.find("SECRET"), std::string::npos);
        }
    }
}

// Unlike a stream usage error, the relay probe ends with its own error line and no "ended" line,
// yet the exit code is 2 as well. An absent, empty or malformed value gives the same message.
TEST_F(EngineModes, RelayProbeWithoutUsableBackendOrToken) {
    const std::vector<UsageCase> cases = {
        {"nothing", {"--probe-relays"}, {}},
        {"no token", {"--probe-relays", "--backend", "https://api.example.net"}, {}},
        {"empty token", {"--probe-relays", "--backend", "https://api.example.net"},
         {{"TW_ACCOUNT_TOKEN", ""}}},
        {"no backend", {"--probe-relays"}, {{"TW_ACCOUNT_TOKEN", "acct"}}},
        {"backend value missing", {"--probe-relays", "--backend"}, {{"TW_ACCOUNT_TOKEN", "acct"}}},
        {"ftp backend", {"--probe-relays", "--backend", "ftp://api.example.net"},
         {{"TW_ACCOUNT_TOKEN", "acct"}}},
        {"bare host", {"--probe-relays", "--backend", "api.example.net"},
         {{"TW_ACCOUNT_TOKEN", "acct"}}},
        {"empty host", {"--probe-relays", "--backend", "http:///x"}, {{"TW_ACCOUNT_TOKEN", "acct"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.args, c.env);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.status_lines(), std::vector<std::string>{kRelayMissing}) << r.out;
    }
}

// With no display the message goes to standard error, which must match exactly, so any other text
// there fails the test. The last case names a display but picks SDL's offscreen driver, and still
// expects the text rather than a box.
TEST_F(EngineModes, DirectModeWithoutSessionTellsThePersonHeadless) {
    const std::vector<UsageCase> cases = {
        {"no arguments", {}, {}},
        {"host without token", {"--host", "10.0.0.5"}, {}},
        {"invalid port", {"--host", "h", "--token", "t", "--port", "0"}, {}},
        {"session link", {"tarnwhistle://session?host=h&token=t&port=5000"}, {}},
        {"session link after full options",
         {"--host", "h", "--token", "t", "tarnwhistle://session?host=h&token=t"}, {}},
        {"any link", {"--host", "h", "--token", "t", "tarnwhistle://other"}, {}},
        {"offscreen driver with a display named",
         {},
         {{"DISPLAY", ":99"}, {"SDL_VIDEODRIVER", "offscreen"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.args, c.env);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, kDirectText);
        EXPECT_TRUE(r.status_lines().empty()) << r.out;
        EXPECT_NE(r.out.find("No session given - this is the Tarnwhistle app's stream engine"),
                  std::string::npos);
    }
}

TEST_F(EngineModes, ClosedStandardOutputDoesNotKillTheEngine) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--stream"}}) {
        auto o = options(args);
        // Output cannot be captured in this setup, so the way the engine ends is the evidence:
        // death by SIGPIPE would show as exited false with that signal, and the codes must be the
        // usual 0 and 2.
        o.stdout_to_closed_pipe = true;
        const auto r = run_child(o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_TRUE(r.exited) << "killed by signal " << r.signal;
        EXPECT_EQ(r.exit_code, args[0] == "--version" ? 0 : 2);
    }
}

TEST_F(EngineModes, UnwritableLogFileStillRuns) {
    // A folder at the log's path makes opening it for writing fail even for root, which file
    // permissions would not.
    std::filesystem::create_directory(dir_.path() + "/launcher.log");
    const auto r = run({"--stream"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.status_lines(), std::vector<std::string>{kEndedUsage});
    EXPECT_NE(r.out.find("launcher.log not opened"), std::string::npos);
}

// With a display the message is a modal box; a person (here xdotool) closes it.
TEST_F(EngineModes, DirectModeShowsMessageBoxOnDisplay) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/xwininfo"})
        TW_NEED(access(tool, X_OK) == 0, tool << " (the X server, and the tools that find and close the box)");

    // Xvfb picks a free display and writes its number to the pipe. -noreset:
    // by default the server resets when its last client leaves and drops whoever
    // connects meanwhile; each look for the box below is such a client, and the
    // box's own connection was dropped now and then.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t xvfb = fork();
    ASSERT_GE(xvfb, 0);
    if (xvfb == 0) {
        // pipe() leaves close-on-exec off, so the write end stays open in Xvfb under this same
        // number.
        const std::string fd = std::to_string(fds[1]);
        close(fds[0]);
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
              "1024x768x24", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent's copy has to go before the read below: otherwise a server that dies early would
    // never bring end of file, and the loop would block for good.
    close(fds[1]);
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
    close(fds[0]);
    // Stops and reaps the server on every way out, failed assertions included. It is declared
    // before the engine, so the engine is destroyed first, while its display still exists.
    struct XvfbGuard {
        pid_t pid;
        ~XvfbGuard() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } guard{xvfb};
    ASSERT_FALSE(number.empty()) << "Xvfb did not report a display";
    const std::string display = ":" + number;

    // Child is used directly because the engine has to keep running while the box is searched for
    // and closed.
    Child engine(options({}, {{"DISPLAY", display}}));
    ASSERT_TRUE(engine.start());

    std::string window;
    std::string last_tree;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (window.empty() && std::chrono::steady_clock::now() < deadline) {
        ChildOptions q;
        q.args = {"/usr/bin/xwininfo", "-root", "-tree"};
        q.env = {{"DISPLAY", display}};
        const auto tree = run_child(q, 5000);
        last_tree = tree.out + tree.err;
        for (const auto& line : tree.out_lines()) {
            const auto at = line.find("\"Tarnwhistle\"");
            if (at == std::string::npos) continue;
            // The first word of the matching line is the window id that xdotool takes; the stream
            // skips the indentation before it.
            std::istringstream in(line);
            in >> window;
        }
        if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (window.empty()) {
        // Collects the output for the message; an engine still running after a second is killed
        // and described as "runs".
        const auto r = engine.wait(1000);
        FAIL() << "no message box window appeared; the engine "
               << (r.timed_out ? "runs" : "ended with " + std::to_string(r.exit_code)) << ", its output:\n"
               << r.out << r.err << "\nthe windows:\n"
               << last_tree;
    }

    // Focus comes first: no window manager is started on this display to give it, and the key
    // press names no window, so it goes to whichever has the focus.
    for (std::vector<std::string> cmd : {std::vector<std::string>{"/usr/bin/xdotool", "windowfocus", window},
                                         std::vector<std::string>{"/usr/bin/xdotool", "key", "Return"}}) {
        ChildOptions k;
        k.args = cmd;
        k.env = {{"DISPLAY", display}};
        const auto kr = run_child(k, 5000);
        EXPECT_EQ(kr.exit_code, 0) << kr.err;
    }
    const auto r = engine.wait(30000);
    ASSERT_FALSE(r.timed_out) << "the box did not close";
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "");  // shown on screen, not on standard error
    EXPECT_TRUE(r.status_lines().empty());
}

}  // namespace
}  // namespace tw::e2e
