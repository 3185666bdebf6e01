/*
 * Gives TURN tests a view of the module's log and a real UDP endpoint to exchange datagrams with.
 * TurnLogCapture installs itself as the process-wide log callback and stores lines in static
 * storage under a mutex, because they may come from other threads. UdpPeer binds a port picked by
 * the system, which the test reads back to address it. Tests join the two with wait_for, which
 * polls until an expected line or state appears.
 */
#pragma once
// Shared by the TURN tests: a capture of the TURN module's log lines, a UDP
// peer on 127.0.0.3, and a bounded wait for a condition.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectivity/turn_log.h"

namespace tw::test {

struct TurnLogLine {
    int level;
    std::string text;
};

class TurnLogCapture {
public:
    // Lines from an earlier capture are dropped here, not when that capture ends, so they can
    // still be read after its destruction. Captures that overlap share one list.
    TurnLogCapture() {
        std::lock_guard lock(mutex());
        lines().clear();
        previous_ = turn_log_callback.exchange(&TurnLogCapture::sink);
    }
    ~TurnLogCapture() { turn_log_callback.store(previous_); }
    static std::vector<TurnLogLine> all() {
        std::lock_guard lock(mutex());
        return lines();
    }
    // Works on the copy from all(), so the mutex is not held during the search. A line counts once
    // however often it holds the part.
    static int count_containing(const std::string& part) {
        int n = 0;
        for (const auto& l : all()) n += l.text.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    static void clear() {
        std::lock_guard lock(mutex());
        lines().clear();
    }

private:
    static void sink(std::int32_t level, const char* text) {
        std::lock_guard lock(mutex());
        lines().push_back({level, text});
    }
    // Function-local statics are created on first use, so the static functions work without an
    // instance.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<TurnLogLine>& lines() {
        static std::vector<TurnLogLine> l;
        return l;
    }
    TurnLogCallback previous_;
};

// The condition is tried once more after the limit, so a change during the last sleep is not
// missed.
inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// A UDP socket bound on an address of the loopback net.
class UdpPeer {
public:
    explicit UdpPeer(const std::string& ip = "127.0.0.3") : ip_(ip) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Port 0 in the bind let the system choose a free port, and only getsockname tells which
        // one it was.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Asks for 4 MiB so that a burst can queue while the test is not reading; the system may
        // grant less.
        int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~UdpPeer() { ::close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    const std::string& ip() const { return ip_; }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    // True means the local stack accepted the whole datagram, not that it was delivered.
    bool send_to(const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(bytes.size());
    }
    // One datagram within the limit; false when none came.
    bool receive(std::vector<std::uint8_t>& out, int limit_ms = 5000, std::string* from_ip = nullptr,
                 std::uint16_t* from_port = nullptr) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, limit_ms) <= 0) return false;
        // Larger than the greatest UDP payload over IPv4, 65507 bytes, so no datagram is cut
        // short.
        out.resize(65536);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const ssize_t n = ::recvfrom(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
        // Zero is not a failure: an empty datagram returns true with out empty.
        if (n < 0) return false;
        out.resize(static_cast<std::size_t>(n));
        char t[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
        if (from_ip) *from_ip = t;
        if (from_port) *from_port = ntohs(a.sin_port);
        return true;
    }

private:
    std::string ip_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tw::test
