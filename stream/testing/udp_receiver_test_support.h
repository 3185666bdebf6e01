/*
 * Supplies the moving parts of a socket test: threads that run an asio context, a UDP socket to
 * talk to it, and waits on real or manual time. IoThreads keeps its context running while idle
 * until join(), so a test can post work at any moment before that. With a ManualClock,
 * manual_pause lets code that believes it is sleeping advance the test's time while real datagrams
 * still get a moment to arrive.
 */
#pragma once
// Shared pieces of the media socket tests: an I/O context run by a few
// threads, bounded waits, and a plain loopback UDP socket.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"

namespace tw::testing {

class IoThreads {
public:
    explicit IoThreads(int threads = 2) : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~IoThreads() { join(); }
    // Stopping makes run() return soon and leaves queued handlers unrun, so a test must wait for
    // their effects first. Do not call this from a handler: a thread cannot join itself.
    void join() {
        guard_.reset();
        io.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    // Declared before the guard and the threads, because the guard is built from it and must be
    // destroyed before it.
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Polls the condition until it holds or the time-out (real time) passes.
inline bool eventually(const std::function<bool()>& condition, int timeout_ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// With want_port 0 the system picks the port, and port holds the real one afterwards. A fixed port
// may be taken already, so check bound.
struct PlainUdp {
    explicit PlainUdp(const char* address = "127.0.0.1", std::uint16_t want_port = 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(want_port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~PlainUdp() { ::close(fd); }
    bool send(const char* address, std::uint16_t to, const std::vector<std::uint8_t>& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(d.size());
    }
    std::optional<std::vector<std::uint8_t>> recv(int timeout_ms, std::uint16_t* from_port = nullptr) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        // A datagram longer than 2048 bytes is cut to that size without notice.
        std::vector<std::uint8_t> b(2048);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const auto n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n < 0) return std::nullopt;
        if (from_port) *from_port = ntohs(a.sin_port);
        b.resize(static_cast<std::size_t>(n));
        return b;
    }
    // A zero time-out takes what is already queued and does not wait for datagrams still under
    // way.
    int drain() const {
        int n = 0;
        while (recv(0)) ++n;
        return n;
    }
    int fd;
    bool bound = false;
    std::uint16_t port = 0;
};

// Pause hook for the blocking set-up loops: moves the manual clock instead of sleeping,
// with a short real pause so datagrams in flight can land.
inline std::function<void(int)> manual_pause(tw::clock::ManualClock& clock) {
    // The clock is held by reference, so it must outlive the returned function.
    return [&clock](int ms) {
        clock.advance_ms(static_cast<std::uint64_t>(ms));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
}

}  // namespace tw::testing
