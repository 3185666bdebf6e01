#include "platform/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tw::shell {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr char kAck = 'k';
constexpr auto kClaimRetryPause = std::chrono::milliseconds(50);
// How long either side waits for the other's bytes.
constexpr int kPeerTimeoutMs = 5000;

std::string errno_text(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

bool private_dir_ok(const std::filesystem::path& dir, std::string& error) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        error = errno_text("stat") + " (" + dir.string() + ")";
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        error = dir.string() + " is not a private folder of this user";
        return false;
    }
    return true;
}

bool make_private_dir(const std::filesystem::path& dir, std::string& error) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errno_text("mkdir") + " (" + dir.string() + ")";
        return false;
    }
    return private_dir_ok(dir, error);
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr, std::string& error) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) {
        error = "socket path too long: " + s;
        return false;
    }
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!wait_fd(fd, POLLOUT, kPeerTimeoutMs)) return false;
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `want` bytes, each wait bounded.
bool read_exact(int fd, std::string& out, std::size_t want) {
    char buf[4096];
    while (out.size() < want) {
        if (!wait_fd(fd, POLLIN, kPeerTimeoutMs)) return false;
        std::size_t chunk = std::min(sizeof buf, want - out.size());
        ssize_t n = ::recv(fd, buf, chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::uint32_t read_be32(const std::string& s) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

enum class HandOver { Done, NoPrimary, Failed };

HandOver hand_over(const std::filesystem::path& socket_path, const SecondLaunch& launch, std::string& error) {
    sockaddr_un addr{};
    if (!fill_address(socket_path, addr, error)) return HandOver::Failed;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno_text("socket");
        return HandOver::Failed;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        if (e == ENOENT || e == ECONNREFUSED) return HandOver::NoPrimary;
        errno = e;
        error = errno_text("connect");
        return HandOver::Failed;
    }
    std::string ack;
    bool ok = write_all(fd, encode_second_launch(launch)) && read_exact(fd, ack, 1) && ack[0] == kAck;
    if (!ok) error = "the running shell did not take the launch";
    ::close(fd);
    return ok ? HandOver::Done : HandOver::Failed;
}

}  // namespace

std::string encode_second_launch(const SecondLaunch& launch) {
    nlohmann::json j = {{"args", launch.args}, {"cwd", launch.cwd}};
    // Arguments are bytes from the command line; bytes that are not UTF-8 are
    // replaced rather than failing the whole hand-over.
    std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    frame[0] = char(n >> 24);
    frame[1] = char(n >> 16);
    frame[2] = char(n >> 8);
    frame[3] = char(n);
    return frame + body;
}

std::optional<SecondLaunch> decode_second_launch(const std::string& frame) {
    if (frame.size() < 4) return std::nullopt;
    const std::uint32_t n = read_be32(frame);
    if (n > kMaxSecondLaunchBytes || frame.size() != 4 + std::size_t(n)) return std::nullopt;
    nlohmann::json j = nlohmann::json::parse(frame.begin() + 4, frame.end(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto args = j.find("args");
    auto cwd = j.find("cwd");
    if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
    SecondLaunch out;
    for (const auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        out.args.push_back(a.get<std::string>());
    }
    out.cwd = cwd->get<std::string>();
    return out;
}

std::optional<std::filesystem::path> single_instance_dir(const std::string& identifier, std::string& error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        std::string ignored;
        if (private_dir_ok(runtime, ignored)) {
            std::filesystem::path dir = std::filesystem::path(runtime) / identifier;
            if (make_private_dir(dir, error)) return dir;
            return std::nullopt;
        }
    }
    std::filesystem::path dir = "/tmp/" + identifier + "-" + std::to_string(::getuid());
    if (make_private_dir(dir, error)) return dir;
    return std::nullopt;
}

InstanceClaim claim_single_instance(const std::filesystem::path& dir, const SecondLaunch& launch,
                                    std::chrono::milliseconds patience) {
    InstanceClaim claim;
    const auto lock_path = dir / kLockName;
    const auto socket_path = dir / kSocketName;
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        claim.error = errno_text("open") + " (" + lock_path.string() + ")";
        return claim;
    }
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            // The lock makes us the only one who may replace a socket left by a
            // shell that died.
            sockaddr_un addr{};
            if (!fill_address(socket_path, addr, claim.error)) break;
            ::unlink(socket_path.c_str());
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                claim.error = errno_text("socket");
                break;
            }
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
                claim.error = errno_text("listen") + " (" + socket_path.string() + ")";
                ::close(fd);
                break;
            }
            claim.kind = InstanceClaim::Kind::Primary;
            claim.listener.reset(new InstanceListener(lock_fd, fd, socket_path));
            return claim;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            claim.error = errno_text("flock");
            break;
        }
        HandOver h = hand_over(socket_path, launch, claim.error);
        if (h == HandOver::Done) {
            claim.kind = InstanceClaim::Kind::HandedOver;
            ::close(lock_fd);
            return claim;
        }
        if (h == HandOver::Failed) break;
        // The lock holder is not listening yet (or is just ending): try again.
        if (std::chrono::steady_clock::now() >= give_up) {
            claim.error = "the running shell does not answer on " + socket_path.string();
            break;
        }
        std::this_thread::sleep_for(kClaimRetryPause);
    }
    ::close(lock_fd);
    claim.kind = InstanceClaim::Kind::Failed;
    return claim;
}

InstanceListener::InstanceListener(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

InstanceListener::~InstanceListener() { stop(); }

void InstanceListener::start(Handler handler) {
    if (thread_.joinable() || listen_fd_ < 0) return;
    handler_ = std::move(handler);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_[0] = wake_[1] = -1;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

void InstanceListener::stop_accepting() {
    if (thread_.joinable()) {
        char b = 1;
        (void)!::write(wake_[1], &b, 1);
        thread_.join();
    }
    for (int* fd : {&wake_[0], &wake_[1], &listen_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    // Removed while the lock is held, so a new primary never loses its fresh
    // socket to our clean-up.
    if (lock_fd_ >= 0 && !socket_path_.empty()) {
        ::unlink(socket_path_.c_str());
        socket_path_.clear();
    }
}

void InstanceListener::stop() {
    stop_accepting();
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

void InstanceListener::run() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

void InstanceListener::serve(int fd) {
    // The folder is private already; the peer's user is checked all the same,
    // since a hand-over can steer the window.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        dropped_++;
        return;
    }
    std::string frame;
    if (!read_exact(fd, frame, 4) || read_be32(frame) > kMaxSecondLaunchBytes ||
        !read_exact(fd, frame, 4 + std::size_t(read_be32(frame)))) {
        dropped_++;
        return;
    }
    auto launch = decode_second_launch(frame);
    if (!launch) {
        dropped_++;
        return;
    }
    if (handler_) handler_(std::move(*launch));
    write_all(fd, std::string(1, kAck));
}

}  // namespace tw::shell
