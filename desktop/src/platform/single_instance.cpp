#include "platform/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/user_folders.h"

namespace tw::shell {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr char kAck = 'k';
constexpr auto kClaimRetryPause = std::chrono::milliseconds(50);
// How long the running shell gives a peer for its whole hand-over. Each peer
// has its own, so one that trickles its bytes holds back no other.
constexpr auto kPeerDeadline = std::chrono::seconds(5);
// Peers read at once; more wait in the listen queue until one of these ends,
// which each does within its deadline.
constexpr std::size_t kMaxPeers = 16;
// How long a second launch waits for its whole hand-over: long enough to wait
// out a full set of peers that never finish.
constexpr auto kHandOverDeadline = 2 * kPeerDeadline;

using Clock = std::chrono::steady_clock;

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

// Waits until `fd` is ready for `events` or `deadline` has passed.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;
        return r > 0;
    }
}

bool write_all(int fd, const std::string& bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!wait_fd(fd, POLLOUT, deadline)) return false;
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `want` bytes before `deadline`.
bool read_exact(int fd, std::string& out, std::size_t want, Clock::time_point deadline) {
    char buf[4096];
    while (out.size() < want) {
        if (!wait_fd(fd, POLLIN, deadline)) return false;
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
    const auto deadline = Clock::now() + kHandOverDeadline;
    // A full listen queue makes a connect wait; the send time-out bounds that wait.
    const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kHandOverDeadline).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        if (e == ENOENT || e == ECONNREFUSED) return HandOver::NoPrimary;
        errno = e;
        error = errno_text("connect");
        return HandOver::Failed;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string ack;
    bool ok = write_all(fd, encode_second_launch(launch), deadline) && read_exact(fd, ack, 1, deadline) &&
              ack[0] == kAck;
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
    // Without a runtime folder, a folder in the user's own cache folder, as GLib
    // falls back for its runtime folder: a fixed name in a shared temporary
    // folder could be taken first by another user, and every start of ours
    // would be left without a lock.
    const auto cache = user_cache_dir();
    if (cache.empty()) {
        error = "no runtime folder and no cache folder for this user";
        return std::nullopt;
    }
    std::filesystem::path dir = cache / identifier / "instance";
    std::error_code ignored;
    std::filesystem::create_directories(dir.parent_path(), ignored);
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

namespace {

// One connected peer of the running shell: the bytes of its hand-over so far
// and the moment by which the whole of it must have come.
struct InstancePeer {
    enum class Progress { More, Complete, Failed };

    int fd;
    Clock::time_point deadline;
    std::string frame;

    // Takes what the peer has sent, never more than its frame.
    Progress read_available() {
        char buf[4096];
        for (;;) {
            std::size_t want = 4;
            if (frame.size() >= 4) {
                const std::uint32_t body = read_be32(frame);
                if (body > kMaxSecondLaunchBytes) return Progress::Failed;
                want = 4 + std::size_t(body);
            }
            if (frame.size() == want) return Progress::Complete;
            ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - frame.size()), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::More;
            if (n <= 0) return Progress::Failed;
            frame.append(buf, static_cast<std::size_t>(n));
        }
    }
};

}  // namespace

void InstanceListener::run() {
    std::vector<InstancePeer> peers;
    std::vector<pollfd> polled;
    for (;;) {
        const bool room = peers.size() < kMaxPeers;
        polled.assign({{wake_[0], POLLIN, 0}, {room ? listen_fd_ : -1, POLLIN, 0}});
        int timeout_ms = -1;
        const auto now = Clock::now();
        for (const auto& peer : peers) {
            polled.push_back({peer.fd, POLLIN, 0});
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
            const int wait = static_cast<int>(std::max<long long>(left, 0));
            timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
        }
        int r = ::poll(polled.data(), polled.size(), timeout_ms);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && polled[0].revents) break;

        // Peers that sent all, failed or ran out of time leave; the others stay.
        const auto after = Clock::now();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            InstancePeer& peer = peers[i];
            auto progress = InstancePeer::Progress::More;
            if (r > 0 && polled[2 + i].revents) progress = peer.read_available();
            if (progress == InstancePeer::Progress::More && after >= peer.deadline) {
                progress = InstancePeer::Progress::Failed;
            }
            if (progress == InstancePeer::Progress::Complete && !take(peer.fd, peer.frame)) {
                progress = InstancePeer::Progress::Failed;
            }
            if (progress == InstancePeer::Progress::More) {
                if (kept != i) peers[kept] = std::move(peer);
                ++kept;
                continue;
            }
            if (progress == InstancePeer::Progress::Failed) dropped_++;
            ::close(peer.fd);
        }
        peers.resize(kept);

        if (room && r > 0 && (polled[1].revents & POLLIN)) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            if (!same_user(fd)) {
                dropped_++;
                ::close(fd);
                continue;
            }
            peers.push_back({fd, Clock::now() + kPeerDeadline, {}});
        }
    }
    for (const auto& peer : peers) ::close(peer.fd);
}

bool InstanceListener::same_user(int fd) {
    // The folder is private already; the peer's user is checked all the same,
    // since a hand-over can steer the window.
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool InstanceListener::take(int fd, const std::string& frame) {
    auto launch = decode_second_launch(frame);
    if (!launch) return false;
    if (handler_) handler_(std::move(*launch));
    // One byte into an empty socket buffer: it never waits.
    ::send(fd, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
}

}  // namespace tw::shell
