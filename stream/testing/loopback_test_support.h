#pragma once
// Loopback inside a fresh network namespace: brought up, with extra IPv4
// addresses as /32s on it, so that addresses that look public are answered on
// this machine. Needs the namespace's network administration right (a user
// namespace mapping us to root).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tw::testing::loopback {

inline bool set_lo_address(const char* label, const char* address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, label, IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sin->sin_addr);
    bool ok = ::ioctl(fd, SIOCSIFADDR, &ifr) == 0;
    std::memset(&ifr.ifr_netmask, 0, sizeof ifr.ifr_netmask);
    auto* mask = reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = 0xFFFFFFFFu;
    ok = ok && ::ioctl(fd, SIOCSIFNETMASK, &ifr) == 0;
    ::close(fd);
    return ok;
}

// Inside the namespace: loopback up, plus each address as a /32 on it.
inline bool configure_loopback(const std::vector<std::string>& addresses, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        error = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    const bool up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    if (!up) {
        error = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
        return false;
    }
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string label = "lo:" + std::to_string(i + 1);
        if (!set_lo_address(label.c_str(), addresses[i].c_str())) {
            error = "cannot add " + addresses[i] + " to lo: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace tw::testing::loopback
