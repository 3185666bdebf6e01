/*
 * Measures the round trip to one relay by sending a single STUN binding request over UDP and
 * timing the matching success reply. The host is resolved first, then a socket and a random
 * transaction id are made ready, and the clock starts just before the send. Replies from another
 * address or with another header are ignored while one overall time limit keeps running. Every
 * failure, from resolution to time-out, gives the same empty result. The calls block, so the
 * caller needs a thread to spare.
 */
#include "relays/relay_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw::shell {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
// Kept as bytes in wire order, so it can be copied and compared without regard to the machine's
// byte order.
constexpr std::uint8_t kMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};  // RFC 5389 section 6
// Type 2, length 2, cookie 4 and transaction id 12 bytes make 20.
constexpr std::size_t kHeaderBytes = 20;
constexpr std::size_t kReceiveBytes = 576;  // smallest datagram every IPv4 host takes (RFC 791)

// Owns the descriptor and closes it on each way out of the probe. Copying is disabled because two
// owners would close the same number twice. A failed socket call may be stored too, as a negative
// value is not closed.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The call may be interrupted by a signal or deliver fewer bytes than asked, so the loop continues
// from where the last one stopped. False means the id is incomplete and must not be used.
bool fresh_transaction(StunTransactionId& out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

// Compares family and address but not the port. The structures cannot be compared whole, since
// they also hold ports and padding.
bool same_ip(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

// getaddrinfo takes IPv6 addresses without brackets, so "[2001:db8::1]" becomes "2001:db8::1". A
// host without brackets comes back unchanged.
std::string strip_brackets(const std::string& host) {
    std::size_t begin = 0, end = host.size();
    while (begin < end && host[begin] == '[') ++begin;
    while (end > begin && host[end - 1] == ']') --end;
    return host.substr(begin, end - begin);
}

}  // namespace

std::array<std::uint8_t, 20> binding_request(const StunTransactionId& transaction) {
    std::array<std::uint8_t, 20> request{};
    // STUN numbers travel high byte first, so the type is split by hand.
    request[0] = kBindingRequest >> 8;
    request[1] = kBindingRequest & 0xff;
    // bytes 2-3: message length 0, no attributes
    std::memcpy(&request[4], kMagicCookie, sizeof kMagicCookie);
    std::memcpy(&request[8], transaction.data(), transaction.size());
    return request;
}

bool is_binding_success_for(const std::uint8_t* data, std::size_t length, const StunTransactionId& transaction) {
    // Must come first: the comparisons below read up to byte 19. An empty datagram ends here as
    // well.
    if (length < kHeaderBytes) return false;
    if (data[0] != (kBindingSuccess >> 8) || data[1] != (kBindingSuccess & 0xff)) return false;
    if (std::memcmp(&data[4], kMagicCookie, sizeof kMagicCookie) != 0) return false;
    // The id ties the reply to this request. The length field and the attributes are not examined,
    // so a reply cut to the buffer size still counts.
    return std::memcmp(&data[8], transaction.data(), transaction.size()) == 0;
}

// Fractions are dropped, so 1.9 ms gives 1, and anything shorter than 1 ms is raised to 1. Values
// too large for 32 bits are held at the maximum instead of wrapping.
std::uint32_t round_trip_ms(std::chrono::nanoseconds elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms <= 0) return 1;
    if (ms > 0xffffffffLL) return 0xffffffffU;
    return static_cast<std::uint32_t>(ms);
}

std::optional<std::uint32_t> probe_relay(const std::string& host_text, std::uint16_t port) {
    const std::string host = strip_brackets(host_text);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // The port is passed as digits, so no service name needs looking up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // Resolution can block for longer than the probe's time limit, which does not cover it. It
    // also stays out of the measured time.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return std::nullopt;
    // The first address is copied so that the list can be freed at once. A length still at 0
    // afterwards means that the address was not a usable IPv4 or IPv6 one.
    sockaddr_storage target{};
    socklen_t target_len = 0;
    if (found->ai_addrlen <= sizeof target &&
        (found->ai_family == AF_INET || found->ai_family == AF_INET6)) {
        std::memcpy(&target, found->ai_addr, found->ai_addrlen);
        target_len = found->ai_addrlen;
    }
    ::freeaddrinfo(found);
    if (target_len == 0) return std::nullopt;

    Socket sock(::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.fd() < 0) return std::nullopt;
    sockaddr_storage local{};
    local.ss_family = target.ss_family;  // wildcard address, port 0
    // The length must match the family; the full size of the storage structure is not the size of
    // either address type.
    const socklen_t local_len = target.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&local), local_len) != 0) return std::nullopt;

    StunTransactionId transaction{};
    if (!fresh_transaction(transaction)) return std::nullopt;
    const auto request = binding_request(transaction);

    // Taken after resolution and socket setup, so the result covers the exchange alone.
    const auto start = std::chrono::steady_clock::now();
    if (::sendto(sock.fd(), request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                 target_len) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }

    std::uint8_t buffer[kReceiveBytes];
    // Each pass waits just for the time left since the send, so a stream of unwanted datagrams
    // cannot prolong the probe.
    for (;;) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed > kRelayProbeTimeout) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(kRelayProbeTimeout - elapsed);
        // A receive time-out of zero means waiting forever, so the remainder is kept at 1 ms or
        // more. With 150 ms left, the fields become 0 seconds and 150000 microseconds.
        if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;

        sockaddr_storage from{};
        // Set anew in each pass because recvfrom overwrites it with the sender's actual address
        // length.
        socklen_t from_len = sizeof from;
        const ssize_t n =
            ::recvfrom(sock.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // An expired receive time-out also arrives here as an error, and gives the empty result.
        if (n < 0) {
            if (errno == EINTR) continue;  // a signal is not the relay's fault; the clock still bounds the wait
            return std::nullopt;
        }
        if (!same_ip(from, target)) continue;
        if (!is_binding_success_for(buffer, static_cast<std::size_t>(n), transaction)) continue;
        return round_trip_ms(std::chrono::steady_clock::now() - start);
    }
}

}  // namespace tw::shell
