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
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tw::test {

// The claims of this user's test programs: one file per port, named after it,
// locked by the program that claimed the port, in a folder only this user may
// write (a folder of another user, or one others may write into, could hand
// out or refuse any port). The folder is `base`/tw-test-ports-UID, or the first
// of tw-test-ports-UID-1, -2, ... that is this user's own when another user
// took that name first; every program of the user walks the same names, so
// they all agree on the folder. A claim file is removed when its program ends
// (through exit or a return from main; a program killed leaves it behind, and
// the next program to open the folder removes the files nobody holds).
class PortClaims {
public:
    explicit PortClaims(const std::string& base = "/tmp") {
        const std::string stem = base + "/tw-test-ports-" + std::to_string(::geteuid());
        for (int n = 0; n < 16 && folder_fd_ < 0; ++n) {
            const std::string path = n == 0 ? stem : stem + "-" + std::to_string(n);
            ::mkdir(path.c_str(), 0700);
            folder_fd_ = open_own_folder(path);
            if (folder_fd_ >= 0) folder_ = path;
        }
        if (folder_fd_ < 0) {
            // Every name is taken: a folder of this program's own, whose
            // claims the other programs do not see.
            std::string path = stem + "-XXXXXX";
            if (::mkdtemp(path.data()) != nullptr) folder_fd_ = open_own_folder(path);
            if (folder_fd_ >= 0) {
                folder_ = path;
                private_folder_ = true;
                std::fprintf(stderr, "free_port: %s and the 15 names after it are taken (another user's, or open to "
                             "others); this program's port claims are in %s, where other test programs do not "
                             "see them\n", stem.c_str(), path.c_str());
            } else {
                std::fprintf(stderr, "free_port: no folder for port claims under %s: no port can be picked\n",
                             base.c_str());
            }
        }
        if (folder_fd_ >= 0) remove_unheld();
    }

    // Removes this program's claim files; the kernel drops the locks as the
    // descriptors close. A forked child that ends leaves its parent's claims alone.
    ~PortClaims() {
        const std::lock_guard lock(mutex_);
        for (const Held& h : held_) {
            if (h.pid != ::getpid()) {
                ::close(h.fd);
                continue;
            }
            const std::string name = std::to_string(h.port);
            if (names_file(name, h.fd)) ::unlinkat(folder_fd_, name.c_str(), 0);
            ::close(h.fd);
        }
        if (folder_fd_ >= 0) ::close(folder_fd_);
        if (private_folder_) ::rmdir(folder_.c_str());
    }

    PortClaims(const PortClaims&) = delete;
    PortClaims& operator=(const PortClaims&) = delete;

    // The folder in use; empty when none could be made.
    const std::string& folder() const { return folder_; }

    // Claims `port`: a lock on the file named after it, held on a descriptor
    // left open until the program ends. False when another program (or an
    // earlier claim of this one) holds it. `after_open` runs between the
    // file's open and its lock (where a test lets another program act).
    bool claim(std::uint16_t port, const std::function<void()>& after_open = {}) {
        if (folder_fd_ < 0) return false;
        const std::string name = std::to_string(port);
        // The holder before may remove the file between this program's open and
        // its lock; the lock is then on a file no longer in the folder, which
        // another program could create anew and lock too: open the name again.
        for (int attempt = 0; attempt < 8; ++attempt) {
            const int fd = ::openat(folder_fd_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) return false;
            if (after_open) after_open();
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                return false;
            }
            if (names_file(name, fd)) {
                const std::lock_guard lock(mutex_);
                held_.push_back({port, fd, ::getpid()});
                return true;
            }
            ::close(fd);
        }
        return false;
    }

private:
    struct Held {
        std::uint16_t port;
        int fd;
        pid_t pid;
    };

    // The folder at `path` opened, when it is a folder (not a link to one) of
    // this user that no one else may write into; its mode is then made 0700.
    static int open_own_folder(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
            ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Whether `name` in the folder is the file open on `fd`.
    bool names_file(const std::string& name, int fd) const {
        struct stat held {}, named {};
        return ::fstat(fd, &held) == 0 && ::fstatat(folder_fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }

    // Removes the claim files no program holds (left by programs that were killed).
    void remove_unheld() {
        const int list_fd = ::dup(folder_fd_);
        if (list_fd < 0) return;
        DIR* dir = ::fdopendir(list_fd);
        if (dir == nullptr) {
            ::close(list_fd);
            return;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) names.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : names) {
            const int fd = ::openat(folder_fd_, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file(name, fd)) ::unlinkat(folder_fd_, name.c_str(), 0);
            ::close(fd);
        }
    }

    int folder_fd_ = -1;
    std::string folder_;
    bool private_folder_ = false;
    std::mutex mutex_;
    std::vector<Held> held_;
};

// The claims of this program, kept in /tmp (not $TMPDIR or $XDG_RUNTIME_DIR,
// which a test may point elsewhere for itself: every test program of the user
// must look in the same folder).
inline PortClaims& port_claims() {
    static PortClaims claims;
    return claims;
}

// Claims `port` among the test programs of this user (PortClaims::claim).
inline bool claim_port(std::uint16_t port) { return port_claims().claim(port); }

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
inline std::uint16_t free_udp_port(PortClaims& claims = port_claims()) {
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
        if (port_is_free(port, SOCK_DGRAM) && port_is_free(port, SOCK_STREAM) && claims.claim(port)) return port;
    }
    return 0;
}

// A port as above whose neighbour `offset` above is free for UDP and claimed too
// (an engine's video port and the agent's video port of its port set, four
// above); 0 when none is found.
inline std::uint16_t free_udp_port_with(std::uint16_t offset, PortClaims& claims = port_claims()) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t port = free_udp_port(claims);
        if (port == 0 || port > 65535 - offset) continue;
        const auto neighbour = static_cast<std::uint16_t>(port + offset);
        if (port_is_free(neighbour, SOCK_DGRAM) && claims.claim(neighbour)) return port;
    }
    return 0;
}

}  // namespace tw::test
