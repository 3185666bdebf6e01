#include "platform/browser_open.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fake_engine_folder.h"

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
        // Its arguments, whether the shell's descriptor 200 reached it, and its signal state. Only the
        // shell's builtins run before the state is read: while it waits for a child of its own, the shell
        // blocks every signal, which the read would then see instead of what it was started with.
        s << "#!/bin/sh\n{ printf '%s\\n' \"$#\" \"$@\"; [ -e /proc/$$/fd/200 ] && echo 'fd 200 open';"
          << " while IFS= read -r line; do case \"$line\" in SigBlk:*|SigIgn:*) printf '%s\\n' \"$line\";; esac;"
          << " done < /proc/$$/status; } > \"" << out.string() << ".tmp\"\nmv \"" << out.string()
          << ".tmp\" \"" << out.string() << "\"\n";
    }
    ::chmod((dir / "xdg-open").c_str(), 0755);
    PathGuard path(dir.string() + ":/usr/bin:/bin");

    const std::string url = "https://example.org/a?b=1&c=$(touch%20x);d='e' f";
    // What the shell holds or blocks stays its own: an extra descriptor without
    // close-on-exec, a blocked and an ignored signal.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    const int extra = ::dup2(opened, 200);  // without close-on-exec
    ::close(opened);
    ASSERT_EQ(extra, 200);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    auto old_handler = ::signal(SIGUSR2, SIG_IGN);
    auto r = open_in_browser(url);
    ::signal(SIGUSR2, old_handler);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(extra);
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
    const std::string report = test::read_whole_file(out);
    EXPECT_EQ(report.substr(0, report.find("Sig")), "1\n" + url + "\n") << report;  // and no "fd 200 open"
    auto mask = [&](const std::string& name) {
        const auto at = report.find(name + ":\t");
        return at == std::string::npos ? ~0ull : std::stoull(report.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk") & (1ull << (SIGUSR1 - 1)), 0u) << report;
    EXPECT_EQ(mask("SigIgn") & (1ull << (SIGUSR2 - 1)), 0u) << report;
    // The waiter thread reaps the child: no zombie stays behind.
    const fs::path proc = "/proc/" + std::to_string(r.pid);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(proc); })) << "child " << r.pid << " not reaped";
    fs::remove_all(dir);
}

TEST(BrowserOpen, MissingProgramIsReported) {
    PathGuard path("/nonexistent-tw-path");
    auto r = open_in_browser("https://example.org/");
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tw::shell
