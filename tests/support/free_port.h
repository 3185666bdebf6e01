#pragma once
// Ports for tests that must name a port before anything binds it (the engine
// binds its media sockets to the numbers on its command line).
//
// A port the kernel just handed out for port 0 can be handed out again to a
// test running beside this one before the engine binds it. Ports below the
// kernel's ephemeral range are never handed out for port 0, so the ports here
// are picked from those. A port checked free can still be picked by a test
// program running beside this one in the second before the engine binds it:
// each port picked is claimed for the life of the test program, and the other
// test programs pick around it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tw::test {

// Claims `port` among the test programs of this user: a lock on a file named
// after the port, held on a descriptor left open until the program ends (the
// kernel then lets it go, whatever way the program ended). False when another
// program (or an earlier pick of this one) holds it.
inline bool claim_port(std::uint16_t port) {
    static const std::filesystem::path folder = [] {
        const auto path = std::filesystem::temp_directory_path() / ("tw-test-ports-" + std::to_string(::getuid()));
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        return path;
    }();
    const int fd = ::open((folder / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

inline bool port_is_free(std::uint16_t port, int type) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// A port free for both UDP and TCP, below the ephemeral range, and claimed; 0 when none is found.
inline std::uint16_t free_udp_port() {
    int ephemeral_low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral_low;
    const int low = 20000;
    const int high = ephemeral_low > low + 1000 ? ephemeral_low - 1 : 30999;
    static std::atomic<std::uint32_t> counter{static_cast<std::uint32_t>(
        ::getpid() * 7919u + static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()))};
    const int span = high - low + 1;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const std::uint32_t n = counter.fetch_add(104729u) % static_cast<std::uint32_t>(span);
        const auto port = static_cast<std::uint16_t>(low + static_cast<int>(n));
        if (port_is_free(port, SOCK_DGRAM) && port_is_free(port, SOCK_STREAM) && claim_port(port)) return port;
    }
    return 0;
}

// A port as above whose neighbour `offset` above is free for UDP and claimed too
// (an engine's video port and the agent's video port of its port set, four
// above); 0 when none is found.
inline std::uint16_t free_udp_port_with(std::uint16_t offset) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t port = free_udp_port();
        if (port == 0 || port > 65535 - offset) continue;
        const auto neighbour = static_cast<std::uint16_t>(port + offset);
        if (port_is_free(neighbour, SOCK_DGRAM) && claim_port(neighbour)) return port;
    }
    return 0;
}

}  // namespace tw::test
