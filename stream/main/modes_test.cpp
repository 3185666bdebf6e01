/*
 * Checks the stream and direct modes by calling them with sample command lines and a lambda in
 * place of the real session start, so no session runs. The lambda copies the SessionStart it
 * receives, or raises a flag where it must not be reached, and the exit code and captured status
 * lines are then compared. Environment variables, standard output and the engine language are
 * process-wide: helper objects put the first two back, while tests that check the language set a
 * known one first.
 */
#include "main/modes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/engine_language.h"

namespace tw {
namespace {

// Saves an environment variable on construction and restores it on destruction, so a test may
// change it freely. A variable that was unset before is unset again, not left as an empty string.
// The name pointer is kept, not copied, so it must outlive the object; string literals do.
class EnvVar {
public:
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* v = getenv(name)) old_ = v;
    }
    ~EnvVar() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    // A null value removes the variable, which lets a test tell "not set" from "set to something".
    void set(const char* v) { v ? setenv(name_, v, 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Standard output goes to a file while the object lives.
class CaptureStdout {
public:
    CaptureStdout() {
        // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/tw_modes_XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        // Text already buffered must leave before descriptor 1 is switched, or it would land in
        // the capture file.
        std::fflush(stdout);
        saved_ = dup(1);
        dup2(fd, 1);
        close(fd);
    }
    ~CaptureStdout() {
        finish();
        std::remove(path_.c_str());
    }
    // Restores standard output and returns everything captured. The flush comes before dup2 so
    // that text still buffered reaches the file. Setting saved_ to -1 makes a second call, such as
    // the destructor's, skip the restore and only read the file again.
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
        }
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string path_;
    int saved_ = -1;
};

// Only the status lines; the default logger writes to standard output too.
std::string status_lines(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.starts_with("@tw ")) out += line + "\n";
    return out;
}

// GoogleTest builds a new fixture for each test, so both token variables return to their former
// values between tests.
class Modes : public ::testing::Test {
protected:
    EnvVar session_token_{"TW_SESSION_TOKEN"};
    EnvVar account_token_{"TW_ACCOUNT_TOKEN"};
};

TEST_F(Modes, StreamModeHandsOverCheckedParameters) {
    session_token_.set("sess");
    account_token_.set("acct");
    set_engine_language(kLanguageRussian);
    std::optional<SessionStart> seen;
    std::string out_at_handover;
    CaptureStdout out;
    const int code = run_stream_mode(
        {"tarnwhistle-stream", "--stream", "--host", "10.1.2.3", "--port", "5000", "--session",
         "s-9", "--backend", "http://127.0.0.1:8080/api", "--lang", "en", "--hud-transparency",
         "35x", "--fps", "144"},
        [&](SessionStart& start) {
            seen = start;
            return 7;
        });
    const std::string text = out.finish();
    EXPECT_EQ(code, 7);
    EXPECT_EQ(status_lines(text), "@tw {\"event\":\"connecting\"}\n");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->mode, SessionMode::Stream);
    const ConnectionParams& p = seen->params;
    EXPECT_EQ(p.host, "10.1.2.3");
    EXPECT_EQ(p.control_port, 5000);
    EXPECT_EQ(p.fps, 144u);
    EXPECT_EQ(p.token, "sess");
    EXPECT_EQ(p.account_token, "acct");
    EXPECT_EQ(p.session_id, "s-9");
    EXPECT_EQ(p.backend_host, "127.0.0.1:8080");
    EXPECT_FALSE(p.tls);
    EXPECT_EQ(seen->hud_transparency, 35);
    EXPECT_EQ(engine_language(), kLanguageEnglish);
}

// With a token both in the environment and on the command line, the latter is used. The 20-digit
// transparency does not fit an int and is clamped to INT_MAX, and the unsupported "de" leaves the
// language set beforehand as it was.
TEST_F(Modes, StreamModeTokenFromCommandLineWinsAndOtherLangIgnored) {
    session_token_.set("from-env");
    account_token_.set("acct");
    set_engine_language(kLanguageEnglish);
    std::optional<SessionStart> seen;
    CaptureStdout out;
    run_stream_mode({"x", "--stream", "--token", "from-cli", "--host", "h", "--session", "s",
                     "--backend", "https://b", "--lang", "de", "--hud-transparency",
                     "99999999999999999999"},
                    [&](SessionStart& s) {
                        seen = s;
                        return 0;
                    });
    out.finish();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->params.token, "from-cli");
    EXPECT_TRUE(seen->params.tls);
    EXPECT_EQ(seen->hud_transparency, INT_MAX);
    EXPECT_EQ(engine_language(), kLanguageEnglish);
}

// The session token variable is removed, so "t" can only have come from the link. The link also
// supplies host, port and language, while the session id and backend are still given as flags.
TEST_F(Modes, StreamModeLinkSetsLanguageAndHostButNotTheSession) {
    session_token_.set(nullptr);
    account_token_.set("acct");
    set_engine_language(kLanguageRussian);
    std::optional<SessionStart> seen;
    CaptureStdout out;
    run_stream_mode({"x", "--stream", "--session", "s", "--backend", "https://b",
                     "tarnwhistle://session?host=h&token=t&lang=en&port=6000"},
                    [&](SessionStart& s) {
                        seen = s;
                        return 0;
                    });
    out.finish();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->params.host, "h");
    EXPECT_EQ(seen->params.token, "t");
    EXPECT_EQ(seen->params.control_port, 6000);
    EXPECT_EQ(engine_language(), kLanguageEnglish);
}

// Only --session is absent here; both tokens, the host and the backend are present. The refusal is
// reported twice, as an "ended" status line with code 2 and as the exit code, and no "connecting"
// line precedes it.
TEST_F(Modes, StreamModeUsageErrorNeverHandsOver) {
    session_token_.set("sess");
    account_token_.set("acct");
    bool called = false;
    CaptureStdout out;
    const int code = run_stream_mode({"x", "--stream", "--host", "h", "--backend", "https://b"},
                                     [&](SessionStart&) {
                                         called = true;
                                         return 0;
                                     });
    EXPECT_EQ(status_lines(out.finish()), "@tw {\"event\":\"ended\",\"code\":2}\n");
    EXPECT_EQ(code, 2);
    EXPECT_FALSE(called);
}

// The relay's request path takes only URL-unreserved ids; any other id is a
// usage error before anything starts.
TEST_F(Modes, StreamModeRefusesASessionIdTheRelayPathWouldRefuse) {
    session_token_.set("sess");
    account_token_.set("acct");
    for (const std::string id : {"a/b", "..", ".", "s 1", "s?x=1", "s%2F", "s#1", "s\\1"}) {
        SCOPED_TRACE(id);
        bool called = false;
        CaptureStdout out;
        const int code = run_stream_mode({"x", "--stream", "--host", "h", "--session", id, "--backend", "https://b"},
                                         [&](SessionStart&) {
                                             called = true;
                                             return 0;
                                         });
        EXPECT_EQ(status_lines(out.finish()), "@tw {\"event\":\"ended\",\"code\":2}\n");
        EXPECT_EQ(code, 2);
        EXPECT_FALSE(called);
    }
    // The accepted id holds each of the four unreserved marks, "-", ".", "_" and "~", next to
    // letters and digits. It shows that a dot is fine inside an id although "." and ".." alone are
    // refused.
    bool called = false;
    CaptureStdout out;
    run_stream_mode({"x", "--stream", "--host", "h", "--session", "Sess-1.a_b~c", "--backend", "https://b"},
                    [&](SessionStart& s) {
                        called = s.params.session_id == "Sess-1.a_b~c";
                        return 0;
                    });
    EXPECT_TRUE(called);
}

// "hevc" arrives as codec 1. The backend host stays empty and the transparency 0, since this
// command line gives neither.
TEST_F(Modes, DirectModeHandsOverParsedCommandLine) {
    std::optional<SessionStart> seen;
    CaptureStdout out;
    const int code = run_direct_mode({"x", "--host", "h", "--token", "t", "--codec", "hevc"},
                                     [&](SessionStart& s) {
                                         seen = s;
                                         return 0;
                                     });
    EXPECT_EQ(status_lines(out.finish()), "");  // no status lines in the direct mode
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->mode, SessionMode::Direct);
    EXPECT_EQ(seen->params.codec, 1);
    EXPECT_EQ(seen->params.backend_host, "");
    EXPECT_EQ(seen->hud_transparency, 0);
}

// Host and token alone are accepted, as the test above shows, so the link must be what causes the
// refusal. Both display variables are removed because the test expects the message box text on
// standard error.
TEST_F(Modes, DirectModeRefusesLinksWithoutHandingOver) {
    EnvVar display("DISPLAY"), wayland("WAYLAND_DISPLAY");
    display.set(nullptr);
    wayland.set(nullptr);
    bool called = false;
    testing::internal::CaptureStderr();
    const int code = run_direct_mode({"x", "--host", "h", "--token", "t", "tarnwhistle://session?host=h&token=t"},
                                     [&](SessionStart&) {
                                         called = true;
                                         return 0;
                                     });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 2);
    EXPECT_FALSE(called);
    EXPECT_NE(err.find("This is the Tarnwhistle stream engine."), std::string::npos);
}

}  // namespace
}  // namespace tw
