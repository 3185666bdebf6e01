#include "tests/support/free_port.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>

namespace {

using tw::test::claim_port;
using tw::test::free_udp_port;
using tw::test::free_udp_port_with;

// Runs `body` in a child process (another test program, as far as the claims
// go) and gives its exit code.
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(FreePort, APickedPortIsLeftAloneByTheOtherTestProgramsUntilThisOneEnds) {
    const std::uint16_t video = free_udp_port();
    ASSERT_NE(video, 0);
    EXPECT_FALSE(claim_port(video)) << "picked once, claimed once";
    EXPECT_EQ(in_child([&] { return claim_port(video) ? 1 : 0; }), 0) << "another program claimed port " << video;

    const std::uint16_t engine = free_udp_port_with(4);
    ASSERT_NE(engine, 0);
    EXPECT_EQ(in_child([&] { return claim_port(engine) || claim_port(static_cast<std::uint16_t>(engine + 4)) ? 1 : 0; }),
              0)
        << "the agent's port four above is claimed with the engine's";

    // What another program claims is let go when it ends.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        const std::uint16_t port = free_udp_port();
        (void)!::write(ready[1], &port, sizeof port);
        char c;
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    std::uint16_t theirs = 0;
    ASSERT_EQ(::read(ready[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    ASSERT_NE(theirs, 0);
    EXPECT_FALSE(claim_port(theirs)) << "port " << theirs << " is the other program's";
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(claim_port(theirs)) << "port " << theirs << " was let go with its program";
    ::close(ready[0]);
}

}  // namespace
