/*
 * Plays a scripted STUN server over UDP: one background thread receives a datagram, records it,
 * waits out the configured delay and sends the listed replies. start() opens the sockets and
 * launches that thread, which handles requests one after another, so a delayed answer also holds
 * back the recording of later datagrams. The test's thread sees the recorded requests through a
 * mutex and condition variable, which also time the delay and let the destructor cut it short.
 */
#include "support/stun_responder_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tw::shell::testing {
namespace {

constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

// The zeroed storage is viewed as either address family, and the port stays 0, so the system picks
// a free one. Two calls with the same address therefore give sockets on different ports.
int bind_udp(const std::string& address, std::string& error) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof *v6;
    } else {
        error = "not an IP address: " + address;
        return -1;
    }
    const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // The message is built before close(), which could change errno.
        error = "cannot bind " + address + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Writes big-endian, as STUN requires: 400 (0x0190) becomes 0x01, 0x90.
void put16(std::vector<std::uint8_t>& m, std::size_t at, std::uint16_t v) {
    m[at] = static_cast<std::uint8_t>(v >> 8);
    m[at + 1] = static_cast<std::uint8_t>(v);
}

// A Binding response for `transaction` with one attribute of `attr_type`.
std::vector<std::uint8_t> response(std::uint16_t type, const std::uint8_t* transaction, std::uint16_t attr_type,
                                   const std::vector<std::uint8_t>& attr_value) {
    // 20 bytes of message header, 4 of attribute header, then the value. The length at offset 2
    // leaves out the message header: an 8-byte value gives a 32-byte message with length 12. No
    // padding is added, so values must be a multiple of four bytes long.
    std::vector<std::uint8_t> m(20 + 4 + attr_value.size());
    put16(m, 0, type);
    put16(m, 2, static_cast<std::uint16_t>(4 + attr_value.size()));
    std::memcpy(&m[4], kCookie, 4);
    std::memcpy(&m[8], transaction, 12);
    put16(m, 20, attr_type);
    put16(m, 22, static_cast<std::uint16_t>(attr_value.size()));
    std::memcpy(&m[24], attr_value.data(), attr_value.size());
    return m;
}

}  // namespace

StunResponderFake::~StunResponderFake() {
    stop_ = true;
    changed_.notify_all();
    // Joined before the descriptors are closed, since the thread still polls and sends on them.
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, other_port_fd_, other_address_fd_}) {
        if (fd >= 0) ::close(fd);
    }
}

// After a failure, sockets already opened stay in their fields for the destructor to close.
bool StunResponderFake::start(const StunResponderOptions& options, std::string& error) {
    options_ = options;
    fd_ = bind_udp(options.bind_address, error);
    if (fd_ < 0) return false;
    other_port_fd_ = bind_udp(options.bind_address, error);
    if (other_port_fd_ < 0) return false;
    for (auto reply : options.replies) {
        // Bound only when the script needs it, and once however often the reply is repeated.
        if (reply == StunReply::FromOtherAddress && other_address_fd_ < 0) {
            other_address_fd_ = bind_udp(options.other_address, error);
            if (other_address_fd_ < 0) return false;
        }
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    // Started last: the thread reads the options and descriptors without a lock.
    thread_ = std::thread([this] { run(); });
    return true;
}

std::vector<std::vector<std::uint8_t>> StunResponderFake::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool StunResponderFake::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // Gives false when the bound passes first; datagrams that arrived before the call count too.
    return changed_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

void StunResponderFake::run() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms timeout lets the loop notice stop_ when nothing arrives.
        if (::poll(&p, 1, 20) <= 0) continue;
        std::vector<std::uint8_t> buffer(1500);
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) continue;
        buffer.resize(static_cast<std::size_t>(n));
        {
            // Released before answer(), which locks the same non-recursive mutex for its delay.
            std::lock_guard lock(mutex_);
            requests_.push_back(buffer);
        }
        changed_.notify_all();
        answer(buffer, &from, from_len);
    }
}

void StunResponderFake::answer(const std::vector<std::uint8_t>& request, const void* from, unsigned from_len) {
    // Datagrams too short for a STUN header are recorded but get no reply.
    if (request.size() < 20 || options_.replies.empty()) return;
    if (options_.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // New requests don't shorten the delay; only stop_ does.
        changed_.wait_for(lock, options_.delay, [&] { return stop_.load(); });
        if (stop_) return;
    }
    const std::uint8_t* transaction = &request[8];
    // XOR-MAPPED-ADDRESS for IPv4 (RFC 5389 section 15.2); the value itself does
    // not matter to the prober.
    const std::vector<std::uint8_t> mapped = {0x00, 0x01, 0x21 ^ 0x12, 0x34, 0x5e, 0x12, 0xa4, 0x43};
    for (StunReply reply : options_.replies) {
        std::vector<std::uint8_t> m;
        int fd = fd_;
        switch (reply) {
        case StunReply::Success:
            m = response(0x0101, transaction, 0x0020, mapped);
            break;
        case StunReply::Error:
            // The error code is split into class 4 and number 0, meaning 400; the trailing space
            // fills the value to 8 bytes.
            m = response(0x0111, transaction, 0x0009, {0x00, 0x00, 0x04, 0x00, 'B', 'a', 'd', ' '});
            break;
        case StunReply::WrongTransaction: {
            std::uint8_t other[12];
            // XOR with a nonzero constant changes every byte, so the id can't match.
            for (int i = 0; i < 12; ++i) other[i] = static_cast<std::uint8_t>(transaction[i] ^ 0x5a);
            m = response(0x0101, other, 0x0020, mapped);
            break;
        }
        case StunReply::BadLength:
            m = response(0x0101, transaction, 0x0020, mapped);
            // Claims 400 bytes where 12 follow the header.
            put16(m, 2, 400);
            break;
        case StunReply::AttributeOverrun:
            m = response(0x0101, transaction, 0x0020, mapped);
            // The attribute claims 300 bytes but has 8; the message length stays correct.
            put16(m, 22, 300);
            break;
        case StunReply::Short:
            m = response(0x0101, transaction, 0x0020, mapped);
            // One byte less than a full header.
            m.resize(19);
            break;
        case StunReply::FromOtherPort:
            m = response(0x0101, transaction, 0x0020, mapped);
            fd = other_port_fd_;
            break;
        case StunReply::FromOtherAddress:
            m = response(0x0101, transaction, 0x0020, mapped);
            fd = other_address_fd_;
            break;
        }
        ::sendto(fd, m.data(), m.size(), 0, static_cast<const sockaddr*>(from), static_cast<socklen_t>(from_len));
    }
}

}  // namespace tw::shell::testing
