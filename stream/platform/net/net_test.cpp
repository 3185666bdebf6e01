/*
 * Runs the socket layer against the real system, mostly with UDP sockets on the loopback address.
 * Each Udp object binds its own socket, and a test sends from one to the address recorded in the
 * other. Tests that expect data wait for it with a time limit before they read, so a lost datagram
 * fails the test instead of hanging it.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tw::net {
namespace {

// A UDP socket that is open for the life of the object. The port is left 0 so that the system
// picks a free one, and getsockname reads it back into addr for senders to use.
struct Udp {
    Udp() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~Udp() { ::close(fd); }
    int fd;
    sockaddr_in addr{};
};

TEST(NetLayer, ErrorTextsEndWithTheCodeInBrackets) {
    EXPECT_EQ(socket_error_text(0), "no error");
    const std::string refused = socket_error_text(ECONNREFUSED);
    EXPECT_EQ(refused, "Connection refused (" + std::to_string(ECONNREFUSED) + ")");
    // Codes without a system text take the fallback form, negative ones included.
    EXPECT_EQ(socket_error_text(98765), "socket error 98765 (98765)");
    EXPECT_EQ(socket_error_text(-7), "socket error -7 (-7)");
}

TEST(NetLayer, ErrorClassesOfTheReceivePaths) {
    EXPECT_TRUE(is_would_block(EAGAIN));
    EXPECT_TRUE(is_would_block(EWOULDBLOCK));
    EXPECT_TRUE(is_interrupted(EINTR));
    EXPECT_TRUE(is_connection_reset(ECONNREFUSED));
    EXPECT_TRUE(is_connection_reset(ECONNRESET));
    EXPECT_FALSE(is_connection_reset(EAGAIN));
    EXPECT_FALSE(is_would_block(ECONNREFUSED));
}

TEST(NetLayer, WaitSocketPollsWorksAboveFdSetSizeAndRefusesInvalid) {
    EXPECT_EQ(wait_socket(kInvalidSocket, 1, 0), -1);
    Udp rx, tx;
    // Move the receiver above the select() limit: poll must still see it.
    const int high = ::fcntl(rx.fd, F_DUPFD, 1500);
    // F_DUPFD gives the lowest free descriptor at or above 1500, past the 1024 that select() can
    // handle; it fails when the process may not have that many open.
    ASSERT_GE(high, 1500) << socket_error_text(errno);
    EXPECT_EQ(wait_socket(high, 1, 0), 0);
    // An idle UDP socket has room to send, so it is writable while nothing can be read yet.
    EXPECT_EQ(wait_socket(high, 2, 0), 1);
    const char msg[] = "hello";
    ASSERT_EQ(send_datagram(tx.fd, msg, sizeof msg, rx.addr), static_cast<long>(sizeof msg));
    EXPECT_EQ(wait_socket(high, 1, 1000), 1);
    // Asking for both directions still gives 1; the result does not tell which one is ready.
    EXPECT_EQ(wait_socket(high, 3, 0), 1);
    ::close(high);
}

TEST(NetLayer, ReceiveBufferReportsTheEffectiveSize) {
    Udp s;
    const int effective = set_receive_buffer(s.fd, 65536);
    EXPECT_GE(effective, 65536);  // Linux doubles the request for its bookkeeping
    EXPECT_EQ(set_receive_buffer(kInvalidSocket, 65536), -1);
}

TEST(NetLayer, OptionsThatLinuxLacksAreAcceptedAndRealOnesApply) {
    Udp s;
    EXPECT_TRUE(disable_icmp_reset_reports(s.fd));
    int ttl = 0;
    ASSERT_TRUE(get_ttl(s.fd, ttl));
    EXPECT_GT(ttl, 0);
    ASSERT_TRUE(set_ttl(s.fd, 3));
    ASSERT_TRUE(get_ttl(s.fd, ttl));
    EXPECT_EQ(ttl, 3);
    EXPECT_TRUE(set_tos(s.fd, 224));
    EXPECT_FALSE(set_ttl(kInvalidSocket, 3));

    ASSERT_TRUE(set_non_blocking(s.fd, true));
    char buf[16];
    // Nothing is queued, so this returns at once; on a blocking socket it would wait here without
    // end.
    EXPECT_LT(::recv(s.fd, buf, sizeof buf, 0), 0);
    EXPECT_TRUE(is_would_block(errno));
    ASSERT_TRUE(set_non_blocking(s.fd, false));
    EXPECT_EQ(::fcntl(s.fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST(NetLayer, SendsNeverRaiseSigpipe) {
    ASSERT_TRUE(net_startup());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    // With SIGPIPE left at its default this write would end the test program.
    const char b = 'x';
    EXPECT_LT(::write(sv[0], &b, 1), 0);
    EXPECT_EQ(errno, EPIPE);
    ::close(sv[0]);
}

TEST(NetLayer, BatchReceiveTakesWhatIsQueuedAndCutsLongDatagrams) {
    Udp rx, tx;
    ASSERT_TRUE(set_non_blocking(rx.fd, true));
    std::uint8_t bufs[4][8];
    DatagramSlot slots[4];
    // Each buffer holds 8 bytes, so the 3-byte datagram fits and the 12-byte one has to be cut.
    for (int i = 0; i < 4; ++i) slots[i] = {bufs[i], sizeof bufs[i], 0, {}};
    EXPECT_EQ(receive_datagrams(rx.fd, slots, 4), 0) << "nothing queued";
    const std::uint8_t a[] = {1, 2, 3};
    const std::uint8_t b[] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(send_datagram(tx.fd, a, sizeof a, rx.addr), 3);
    ASSERT_EQ(send_datagram(tx.fd, b, sizeof b, rx.addr), 12);
    ASSERT_EQ(wait_socket(rx.fd, 1, 1000), 1);
    int got = 0;
    // The wait above promises only one datagram, so the loop goes on until both are in. Starting
    // at slots + got keeps a later batch from overwriting an earlier one.
    for (int tries = 0; tries < 100 && got < 2; ++tries) {
        const int n = receive_datagrams(rx.fd, slots + got, 4 - got);
        ASSERT_GE(n, 0);
        got += n;
    }
    ASSERT_EQ(got, 2);
    EXPECT_EQ(slots[0].length, 3u);
    EXPECT_EQ(bufs[0][2], 3);
    EXPECT_EQ(slots[1].length, 8u) << "cut to the slot's capacity";
    EXPECT_EQ(ntohs(slots[0].from.sin_port), ntohs(tx.addr.sin_port));
    // A bad descriptor must give -1, since 0 would look like an empty queue.
    EXPECT_EQ(receive_datagrams(kInvalidSocket, slots, 4), -1);
}

TEST(NetLayer, ResolvesLiteralsAndReportsFailures) {
    sockaddr_in a{};
    std::string error;
    ASSERT_TRUE(resolve_ipv4("127.0.0.1", 3478, a, error));
    EXPECT_EQ(ipv4_text(a.sin_addr), "127.0.0.1");
    EXPECT_EQ(ntohs(a.sin_port), 3478);
    // Names under .invalid are reserved and should not resolve, which makes this failure
    // repeatable.
    EXPECT_FALSE(resolve_ipv4("no-such-host.invalid", 1, a, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(resolve_ipv4("", 1, a, error));
}

}  // namespace
}  // namespace tw::net
