// The demo as a person starts it on a machine without a display
// (scripts/demo/demo.py, which scripts/run.sh runs): under its own Xvfb, in a
// private network (its site's fixed address never clashes with a parallel
// test), the page presses Play, the stream shows, a screenshot is saved and
// everything ends. The shell and its engine end before the X server: the
// engine's session ends in order and its error output holds no X error.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "tests/support/need.h"

namespace tw::e2e {
namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(DemoHeadless, StreamShownThenTheEngineEndsItsSessionBeforeTheXServerGoes) {
    for (const char* program : {"unshare", "ip", "python3", "Xvfb", "openbox", "wmctrl", "openssl"}) {
        TW_NEED_PROGRAM(program, "the headless demo");
    }
    ChildOptions probe_options;
    probe_options.args = {test::find_program("unshare"), "-rn", "true"};
    probe_options.env = {{"PATH", "/usr/bin:/bin"}};
    const ChildResult probe = run_child(probe_options);
    TW_NEED(probe.exited && probe.exit_code == 0, "user and network namespaces (`unshare -rn true` failed)");

    TempDir dir;
    const std::string run = dir.path() + "/demo-run";
    ChildOptions o;
    o.args = {test::find_program("unshare"), "-rn", "sh", "-c",
              R"(ip link set lo up && exec python3 "$0" --build "$1" --run "$2" --headless)", TW_DEMO_SCRIPT,
              TW_BUILD_DIR, run};
    o.env = {{"HOME", dir.path()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    o.cwd = dir.path();
    const ChildResult r = run_child(o, 240000);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_TRUE(r.exited) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    const std::string shot = run + "/stream.png";
    EXPECT_EQ(count_of(r.out, "demo: the stream is on the screen; screenshot: " + shot + "\n"), 1u) << r.out << r.err;
    const std::string png = read_file(shot);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(count_of(r.out, "did not end within"), 0u) << r.out;

    const std::string logs = run + "/home/data/com.tarnwhistle.desktop/logs/";
    const std::string engine_errors = read_file(logs + "engine.log");
    EXPECT_EQ(count_of(engine_errors, "XIO"), 0u) << engine_errors;
    EXPECT_EQ(count_of(engine_errors, "X server"), 0u) << engine_errors;
    // The engine was stopped while its window still had its display: the
    // session ends in order, down to its last line.
    const std::string engine_log = read_file(logs + "launcher.log");
    EXPECT_EQ(count_of(engine_log, "Launcher: shutdown complete"), 1u) << engine_log;
    EXPECT_EQ(count_of(engine_log, "Session ended - engine exits (code 0)"), 1u) << engine_log;

    // The last line names the logs that hold something, and only those.
    const std::string said = "demo: logs: " + run + "/home/data/com.tarnwhistle.desktop/logs (";
    const std::size_t at = r.out.find(said);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::size_t end = r.out.find(")\n", at);
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string listed = r.out.substr(at + said.size(), end - at - said.size());
    for (const char* name : {"shell.log", "engine.log", "launcher.log"}) {
        const bool has_lines = !read_file(logs + name).empty();
        EXPECT_EQ(listed.find(name) != std::string::npos, has_lines) << name << " in: " << listed;
    }
    EXPECT_NE(listed.find("launcher.log"), std::string::npos) << listed;
}

}  // namespace
}  // namespace tw::e2e
