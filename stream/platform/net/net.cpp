/*
 * Wraps POSIX socket calls and turns their results into small values: a bool, a count or -1, with
 * the cause left in errno for last_socket_error and the is_ predicates to sort. A receiver can
 * wait with wait_socket, take what is queued with receive_datagrams, and must read the error
 * before another system call overwrites it. The functions borrow the caller's descriptor and never
 * close it. The one value kept between calls is the result of net_startup.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tw::net {

bool net_startup() {
    // The static is initialised once even if several threads call first, and its result is kept,
    // so a failed sigaction is not tried again.
    static const bool started = [] {
        // A closed peer must show up as EPIPE on the call, not end the process.
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        return sigaction(SIGPIPE, &sa, nullptr) == 0;
    }();
    return started;
}

int last_socket_error() { return errno; }

std::string socket_error_text(int code) {
    if (code == 0) return "no error";
    char buf[256];
    buf[0] = '\0';
    // The GNU variant may return a static text instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    std::string msg = text != nullptr ? text : "";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
    // The system's text for an unknown code already holds the number, so it is replaced to keep
    // one form, such as "socket error 98765 (98765)".
    if (msg.empty() || msg.rfind("Unknown error", 0) == 0) msg = "socket error " + std::to_string(code);
    return msg + " (" + std::to_string(code) + ")";
}

// EINPROGRESS belongs here because a non-blocking connect still under way has not failed.
bool is_would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS; }
bool is_interrupted(int code) { return code == EINTR; }
bool is_connection_reset(int code) { return code == ECONNREFUSED || code == ECONNRESET; }
bool is_operation_aborted(int code) { return code == ECANCELED || code == EBADF; }

int wait_socket(SocketHandle sock, unsigned what, int timeout_ms) {
    if (sock == kInvalidSocket) return -1;
    pollfd p{};
    p.fd = sock;
    if (what & 1u) p.events |= POLLIN;
    if (what & 2u) p.events |= POLLOUT;
    // poll takes a negative timeout as a wait without end, so it becomes 0 here: look once and
    // return.
    const int rc = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (rc == 0) return 0;
    // poll succeeds on a closed descriptor and marks it only in revents, so errno is set by hand
    // to give the -1 a cause.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // An error or hang-up counts as readable, so the caller goes on to read and gets the cause
    // from that call.
    const bool readable = (what & 1u) && (p.revents & (POLLIN | POLLERR | POLLHUP));
    const bool writable = (what & 2u) && (p.revents & (POLLOUT | POLLERR));
    return (readable || writable) ? 1 : 0;
}

int set_receive_buffer(SocketHandle sock, int bytes) {
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return -1;
    int effective = 0;
    socklen_t len = sizeof effective;
    if (::getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &effective, &len) != 0) return -1;
    return effective;
}

bool disable_icmp_reset_reports(SocketHandle sock) { return sock != kInvalidSocket; }

bool set_non_blocking(SocketHandle sock, bool on) {
    const int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // The other status flags are kept, and the second fcntl is skipped when the mode is already
    // the wanted one.
    return wanted == flags || ::fcntl(sock, F_SETFL, wanted) == 0;
}

bool get_ttl(SocketHandle sock, int& ttl) {
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(sock, IPPROTO_IP, IP_TTL, &v, &len) != 0) return false;
    ttl = v;
    return true;
}

bool set_ttl(SocketHandle sock, int ttl) { return ::setsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0; }

bool set_tos(SocketHandle sock, int tos) { return ::setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0; }

long send_datagram(SocketHandle sock, const void* data, std::size_t length, const sockaddr_in& to) {
    for (;;) {
        const ssize_t n = ::sendto(sock, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

int receive_datagrams(SocketHandle sock, DatagramSlot* slots, int count) {
    constexpr int kMax = 64;
    if (count <= 0) return 0;
    // One call takes at most 64 datagrams, the size of the stack arrays; with more slots the
    // caller has to call again.
    if (count > kMax) count = kMax;
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    for (int i = 0; i < count; ++i) {
        iov[i] = {slots[i].data, slots[i].capacity};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &slots[i].from;
        msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from;
    }
    int n;
    do {
        // MSG_DONTWAIT keeps the call from blocking even when the descriptor is in blocking mode.
        n = ::recvmmsg(sock, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return is_would_block(errno) ? 0 : -1;
    // Lengths are set for the first n slots alone; later slots keep their old length, so callers
    // must stop at n.
    for (int i = 0; i < n; ++i) slots[i].length = msgs[i].msg_len;
    return n;
}

bool resolve_ipv4(const std::string& host, std::uint16_t port, sockaddr_in& out, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    if (rc != 0 || result == nullptr) {
        // EAI_SYSTEM means the cause is in errno, so it is read before any other call can change
        // it.
        error = rc == EAI_SYSTEM ? socket_error_text(errno) : std::string(gai_strerror(rc)) + " (" + std::to_string(rc) + ")";
        if (result != nullptr) ::freeaddrinfo(result);
        if (rc == 0) error = "no address found";
        return false;
    }
    // The hints ask for IPv4 only, so the first result is a sockaddr_in, with its port already in
    // network order.
    std::memcpy(&out, result->ai_addr, sizeof out);
    ::freeaddrinfo(result);
    return true;
}

std::string ipv4_text(const in_addr& addr) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return buf;
}

}  // namespace tw::net
