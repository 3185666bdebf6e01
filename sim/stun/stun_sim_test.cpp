/*
 * Sends real UDP requests over loopback to a running StunSim and times the answers. The one test
 * runs without a delay and again with 60 ms, checking ports, timing and request counts before it
 * turns one server silent.
 */
#include "sim/stun/stun_sim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>

#include "tests/support/free_port.h"

namespace tw::sim {
namespace {

using Clock = std::chrono::steady_clock;

// One Binding request to 127.0.0.1:port from a fresh socket; the answer's
// transaction id must be the request's. The time the answer took, or -1 when
// none came within wait_ms.
double ask(std::uint16_t port, std::array<std::uint8_t, 12> transaction, int wait_ms = 5000) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Type 0x0001, length 0 and the magic cookie; the last 12 bytes take the transaction id below.
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::memcpy(request.data() + 8, transaction.data(), transaction.size());
    // Taken before the send, so the measured time covers the whole delay and cannot fall short of
    // it.
    const auto sent = Clock::now();
    double took = -1;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        std::array<std::uint8_t, 512> answer{};
        // Only the first datagram is looked at; one that does not match gives -1 without another
        // wait.
        if (::poll(&p, 1, wait_ms) == 1 && ::recv(fd, answer.data(), answer.size(), 0) >= 20 && answer[0] == 0x01 &&
            answer[1] == 0x01 && std::memcmp(answer.data() + 8, transaction.data(), transaction.size()) == 0)
            took = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    }
    ::close(fd);
    return took;
}

TEST(StunSim, FixedEndpointsAnswerAfterTheRoundTrip) {
    struct Case {
        int delay_ms;
    };
    for (const Case c : {Case{0}, Case{60}}) {
        SCOPED_TRACE(c.delay_ms);
        const std::uint16_t first = test::free_udp_port(), second = test::free_udp_port();
        ASSERT_NE(first, 0);
        ASSERT_NE(second, 0);
        ASSERT_NE(first, second);
        StunSim sim;
        StunSimOptions o;
        o.endpoints = {{"127.0.0.1", first}, {"127.0.0.1", second}};
        o.answer_delay = std::chrono::milliseconds(c.delay_ms);
        ASSERT_TRUE(sim.start(o));
        ASSERT_EQ(sim.servers(), 2);
        EXPECT_EQ(sim.port(0), first);
        EXPECT_EQ(sim.port(1), second);
        const double took = ask(second, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        ASSERT_GE(took, 0) << "no answer from the second endpoint";
        EXPECT_GE(took, c.delay_ms) << "answered before its round trip";
        // Needs no wait, as the simulator logs a request before it sends the answer.
        EXPECT_EQ(sim.request_count(1), 1u);
        EXPECT_EQ(sim.request_count(0), 0u);
        // A silent server takes the request and never answers.
        sim.set_fault(0, StunFault::Silent);
        // The wait outlasts the delay by 300 ms, so 360 ms in the second case. A late answer would
        // still be caught, and the delayed request has time to be logged before it is counted.
        EXPECT_LT(ask(first, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, c.delay_ms + 300), 0);
        EXPECT_EQ(sim.request_count(0), 1u);
    }
}

}  // namespace
}  // namespace tw::sim
