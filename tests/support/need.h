#pragma once
// What a test needs of the machine: a peer program (coturn), a tool (xdotool,
// openbox, Xvfb) or a kernel feature (user and network namespaces). When it is
// missing the test cannot prove anything. In CI (CI=true) that is a failure
// naming what is missing, so a green run always spoke to the peer; elsewhere the
// test is skipped, and CTest reports it as skipped (GoogleTest's "[  SKIPPED ]"
// line), never as passed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace tw::test {

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) return false;
    const std::string_view v(ci);
    return v == "true" || v == "1" || v == "yes";
}

// The full path of an executable program found on PATH, or empty.
inline std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Whether this process may give a file to another user (uid and gid 65534):
// root, but not root inside a user namespace, where that user is not mapped.
inline bool can_give_files_away() {
    char path[] = "/tmp/tw-chown-probe-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return false;
    const bool given = ::fchown(fd, 65534, 65534) == 0;
    ::close(fd);
    ::unlink(path);
    return given;
}

}  // namespace tw::test

// Put where the test (or its SetUp) needs `what`; `available` says whether the
// machine has it. Ends the test: a failure under CI=true, a skip otherwise.
#define TW_NEED(available, what)                                                                          \
    do {                                                                                                  \
        if (!(available)) {                                                                               \
            if (::tw::test::in_ci())                                                                      \
                GTEST_FAIL() << "missing: " << what << " (CI=true: a test whose peer, tool or kernel "    \
                             << "feature is missing fails; scripts/install-deps.sh installs the packages)"; \
            else                                                                                          \
                GTEST_SKIP() << "missing: " << what;                                                      \
        }                                                                                                 \
    } while (0)

// The same for a program looked up on PATH.
#define TW_NEED_PROGRAM(name, what) TW_NEED(!::tw::test::find_program(name).empty(), name << " (" << what << ")")
