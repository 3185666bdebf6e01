#pragma once
// Tests that need public-looking addresses run inside a network namespace of
// their own: the test re-runs itself under `unshare -rn` (a user namespace
// mapping us to root, with a fresh network namespace), where loopback is
// brought up and given the extra addresses. Each test case gets its own
// namespace, so nothing leaks between cases or into the host.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/loopback_test_support.h"
#include "tests/support/need.h"

namespace tw::testing::netns {

inline constexpr const char* kInsideVariable = "TW_NETNS_INSIDE";

enum class Outcome { Inside, RanOutside, Unavailable, SkippedInside };

inline bool inside() { return std::getenv(kInsideVariable) != nullptr; }

inline std::string run_capture(const std::string& command, int& status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    status = ::pclose(p);
    return out;
}

using ::tw::testing::loopback::configure_loopback;

// Outside: re-runs the current test in a fresh namespace and reports its
// result as this test's. Inside: sets up loopback and lets the test go on.
inline Outcome enter_or_rerun(const std::vector<std::string>& addresses, std::string& reason) {
    if (inside()) {
        if (!configure_loopback(addresses, reason)) {
            ADD_FAILURE() << "namespace set-up failed: " << reason;
            return Outcome::RanOutside;
        }
        return Outcome::Inside;
    }
    int status = 0;
    run_capture("unshare -rn true 2>&1", status);
    if (status != 0) {
        reason = "user and network namespaces (`unshare -rn true` failed)";
        return Outcome::Unavailable;
    }
    std::array<char, 4096> self{};
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) {
        ADD_FAILURE() << "cannot find the test program";
        return Outcome::RanOutside;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string command = std::string(kInsideVariable) + "=1 unshare -rn '" + std::string(self.data(), n) +
                                "' --gtest_filter='" + filter + "' --gtest_color=no 2>&1";
    const std::string out = run_capture(command, status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("[  SKIPPED ] 1 test") != std::string::npos) {
        reason = "skipped inside the namespace:\n" + out;
        return Outcome::SkippedInside;
    }
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(passed) << "inside the namespace:\n" << out;
    return Outcome::RanOutside;
}

}  // namespace tw::testing::netns

// Put first in a test body: the rest of the body runs inside the namespace.
#define TW_RUN_IN_NETNS(...)                                                                   \
    do {                                                                                       \
        std::string tw_netns_reason;                                                           \
        const auto tw_netns_outcome =                                                          \
            ::tw::testing::netns::enter_or_rerun({__VA_ARGS__}, tw_netns_reason);              \
        if (tw_netns_outcome == ::tw::testing::netns::Outcome::Unavailable)                    \
            TW_NEED(false, tw_netns_reason);                                                   \
        if (tw_netns_outcome == ::tw::testing::netns::Outcome::SkippedInside)                  \
            TW_NEED(false, tw_netns_reason);                                                   \
        if (tw_netns_outcome == ::tw::testing::netns::Outcome::RanOutside) return;             \
    } while (0)
