#include "platform/browser_open.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class PathGuard {
public:
    explicit PathGuard(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", value.c_str(), 1);
    }
    ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST(BrowserOpen, HandsTheUrlAsOneArgumentAndReapsTheChild) {
    char tmpl[] = "/tmp/tw-xdg-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path out = dir / "opened";
    {
        std::ofstream s(dir / "xdg-open");
        s << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << out.string() << ".tmp\"\nmv \"" << out.string()
          << ".tmp\" \"" << out.string() << "\"\n";
    }
    ::chmod((dir / "xdg-open").c_str(), 0755);
    PathGuard path(dir.string() + ":/usr/bin:/bin");

    const std::string url = "https://example.org/a?b=1&c=$(touch%20x);d='e' f";
    auto r = open_in_browser(url);
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
    EXPECT_EQ(read_file(out), "1\n" + url + "\n");
    // The waiter thread reaps the child: no zombie stays behind.
    const fs::path proc = "/proc/" + std::to_string(r.pid);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(proc); })) << "child " << r.pid << " not reaped";
    fs::remove_all(dir);
}

TEST(BrowserOpen, MissingProgramIsReported) {
    PathGuard path("/nonexistent-tw-path");
    auto r = open_in_browser("https://example.org/");
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error, "No such file or directory");
}

}  // namespace
}  // namespace tw::shell
