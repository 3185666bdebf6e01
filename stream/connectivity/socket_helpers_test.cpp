/*
 * Checks the error texts and the bounded waits on a connected socket pair inside the process, so
 * readiness depends only on what the test sends.
 */
#include "connectivity/socket_helpers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

TEST(SocketHelpers, ErrorTexts) {
    EXPECT_EQ(tw::socket_error_text(0), "no error");
    // Only the bracketed number is compared, since the wording is the system's own.
    const std::string refused = tw::socket_error_text(ECONNREFUSED);
    EXPECT_NE(refused.find("(" + std::to_string(ECONNREFUSED) + ")"), std::string::npos);
    EXPECT_EQ(refused.find('\n'), std::string::npos);
    EXPECT_EQ(tw::socket_error_text(-7), "socket error -7 (-7)");
    EXPECT_EQ(tw::socket_error_text(99999), "socket error 99999 (99999)");
}

TEST(SocketHelpers, StartupIsStableAndWaitsAreBounded) {
    EXPECT_TRUE(tw::winsock_startup());
    EXPECT_TRUE(tw::winsock_startup());
    EXPECT_EQ(tw::wait_socket(tw::INVALID_SOCKET, 1, 0), -1);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    EXPECT_EQ(tw::wait_socket(pair[0], 1, 0), 0);   // nothing to read yet
    EXPECT_EQ(tw::wait_socket(pair[0], 2, 0), 1);   // writable at once
    ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
    EXPECT_EQ(tw::wait_socket(pair[0], 1, 1500), 1);
    // The datagram was never received, so the socket stays readable and asking for either
    // condition succeeds at once.
    EXPECT_EQ(tw::wait_socket(pair[0], 3, 0), 1);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
