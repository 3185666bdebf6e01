/*
 * Runs one UDP endpoint of a media stream: a background thread receives and answers 12-byte probe
 * frames while callers send sealed datagrams through a seeded lossy link. A valid probe travels
 * from run() to handle(), which stores its sender as the client; send_media() and flush() send
 * nothing until a client is known. mutex_ guards the client, the probe log, the delayed echoes and
 * the link, and control_mutex_ guards the two handlers. start() must succeed before sending, and
 * stop() ends the thread before the sockets go.
 */
#include "sim/agent/media_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tw::sim {
namespace {
// The nonce-domain tag of datagrams with flags bit 5 (audio parity).
constexpr std::uint8_t kDomainTag[2] = {0x5A, 0xA5};

// Takes a numeric IPv4 address only, since inet_pton looks up no names. On failure it returns -1,
// leaves no descriptor open and does not touch bound.
int open_udp(const std::string& address, std::uint16_t port, std::uint16_t& bound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // With port 0 the system picks the port during bind, so the real number has to be read back
    // from the socket.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
    return fd;
}

bool make_addr(const std::string& address, std::uint16_t port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return ::inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

// Writes the low n bytes of v, lowest first: 0x01020304 with n = 4 becomes 04 03 02 01.
void put_le(std::uint8_t* p, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

ImpairedLink::ImpairedLink(const LinkImpairment& impairment) : impairment_(impairment), rng_(impairment.seed) {}

// A dropped datagram uses one random draw and any other uses three, so the same seed and the same
// number of pushes give the same decisions. Changing the number or order of draws changes every
// seeded run.
std::vector<std::vector<std::uint8_t>> ImpairedLink::push(std::vector<std::uint8_t> datagram) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::vector<std::uint8_t>> out;
    if (u(rng_) < impairment_.loss) {
        ++dropped_;
        return out;
    }
    const bool dup = u(rng_) < impairment_.duplicate;
    const bool hold = u(rng_) < impairment_.reorder;
    if (dup) ++duplicated_;
    // At most one datagram, with its duplicate if it has one, is held at a time. With A held, a
    // push of B returns B, then A, even when B also drew a hold. A dropped datagram does not
    // release A.
    if (hold && held_.empty()) {
        // Sent after the next datagram that gets through.
        ++reordered_;
        held_.push_back(datagram);
        if (dup) held_.push_back(std::move(datagram));
        return out;
    }
    out.push_back(datagram);
    if (dup) out.push_back(std::move(datagram));
    for (auto& h : held_) out.push_back(std::move(h));
    held_.clear();
    return out;
}

std::vector<std::vector<std::uint8_t>> ImpairedLink::flush() {
    // A moved-from vector has no guaranteed content, so the clear() below is what makes the link
    // empty again.
    auto out = std::move(held_);
    held_.clear();
    return out;
}

std::vector<std::uint8_t> seal_media_datagram(const std::array<std::uint8_t, 32>& key, const MediaFields& f,
                                              const std::vector<std::uint8_t>& payload) {
    // sodium_init() returns 1 when it has already run, so calling it for every datagram is fine;
    // only a negative result is a failure, reported as an empty vector.
    if (sodium_init() < 0) return {};
    std::vector<std::uint8_t> d(22 + payload.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
    put_le(d.data(), f.kind, 4);
    put_le(d.data() + 4, f.frame_id, 4);
    put_le(d.data() + 8, f.packet_index, 2);
    put_le(d.data() + 10, f.packet_count, 2);
    d[12] = f.flags;
    d[13] = f.repair_symbol_id;
    std::memcpy(d.data() + 14, f.opaque.data(), 8);
    // The nonce is the first ten header bytes (kind, frame_id, packet_index) plus two domain
    // bytes. A caller must not reuse that combination under one key for different content.
    // packet_count and the other flags are outside the nonce but still authenticated, because the
    // whole header is the associated data.
    std::uint8_t nonce[12];
    std::memcpy(nonce, d.data(), 10);
    nonce[10] = (f.flags & 0x20) ? kDomainTag[0] : 0;
    nonce[11] = (f.flags & 0x20) ? kDomainTag[1] : 0;
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(d.data() + 22, &clen, payload.data(), payload.size(), d.data(), 22,
                                              nullptr, nonce, key.data());
    d.resize(22 + clen);
    return d;
}

MediaPeer::~MediaPeer() { stop(); }

bool MediaPeer::start(const MediaPeerOptions& options) {
    // Joining an earlier thread first lets the options, link and descriptors be replaced without a
    // lock.
    stop();
    options_ = options;
    echo_probes_ = options.echo_probes;
    echo_confirmations_ = options.echo_confirmations;
    link_ = ImpairedLink(options.impairment);
    fd_ = open_udp(options.bind_address, options.port, port_);
    other_fd_ = open_udp(options.bind_address, 0, other_port_);
    // Both sockets are required; stop() closes whichever one did open.
    if (fd_ < 0 || other_fd_ < 0) {
        stop();
        return false;
    }
    // Must be cleared before the thread starts, or run() would leave its loop at once. The
    // descriptors must be set by then too, as run() copies them once.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// Can be called repeatedly or without a start. The join comes before the closes so that the thread
// never polls or sends on a descriptor number the system may have given to something else.
void MediaPeer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (other_fd_ >= 0) ::close(other_fd_);
    fd_ = other_fd_ = -1;
}

std::array<std::uint8_t, 12> MediaPeer::probe_frame() const {
    std::array<std::uint8_t, 12> f{'T', 'W', 'P', '1'};
    std::memcpy(f.data() + 4, options_.key.data(), 8);
    return f;
}

// An address that does not parse leaves the previous client in place. A later valid probe replaces
// the one set here.
void MediaPeer::set_client(const std::string& address, std::uint16_t port) {
    sockaddr_in a;
    if (!make_addr(address, port, a)) return;
    std::lock_guard lock(mutex_);
    std::memcpy(client_.data(), &a, sizeof a);
    have_client_ = true;
}

bool MediaPeer::client(std::string& address, std::uint16_t& port) const {
    std::lock_guard lock(mutex_);
    if (!have_client_) return false;
    sockaddr_in a;
    std::memcpy(&a, client_.data(), sizeof a);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    address = text;
    port = ntohs(a.sin_port);
    return true;
}

bool MediaPeer::send_raw(int fd, const std::vector<std::uint8_t>& data, const void* to) {
    return ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, static_cast<const sockaddr*>(to),
                    sizeof(sockaddr_in)) == static_cast<ssize_t>(data.size());
}

bool MediaPeer::send_to(const std::string& address, std::uint16_t port, const std::vector<std::uint8_t>& datagram) {
    sockaddr_in a;
    return make_addr(address, port, a) && send_raw(fd_, datagram, &a);
}

// Goes straight out of the main socket, so the check is neither impaired nor counted in
// media_sent_.
bool MediaPeer::send_check(const std::string& address, std::uint16_t port) {
    std::vector<std::uint8_t> f(12);
    std::memcpy(f.data(), "TWK1", 4);
    std::memcpy(f.data() + 4, options_.key.data(), 8);
    return send_to(address, port, f);
}

void MediaPeer::probe_sources(const std::string& address, const std::vector<std::uint16_t>& ports) {
    const auto frame = probe_frame();
    const std::vector<std::uint8_t> f(frame.begin(), frame.end());
    const int fd = options_.echo_from_other_port ? other_fd_ : fd_;
    for (const auto port : ports) {
        sockaddr_in a;
        if (make_addr(address, port, a)) send_raw(fd, f, &a);
    }
}

// True means no send failed, not that something left: a datagram the link drops or holds back also
// gives true. Without a client the link is not touched, so no random draws are used up.
bool MediaPeer::send_bytes(const std::vector<std::uint8_t>& datagram) {
    sockaddr_in to;
    std::vector<std::vector<std::uint8_t>> out;
    {
        std::lock_guard lock(mutex_);
        if (!have_client_) return false;
        std::memcpy(&to, client_.data(), sizeof to);
        // The link's generator and held datagrams are shared state, so push() runs under the lock;
        // the socket calls wait until it is released.
        out = link_.push(datagram);
    }
    bool ok = true;
    // send_raw() stands before ok so that one failed send does not skip the remaining datagrams.
    for (const auto& d : out) ok = send_raw(fd_, d, &to) && ok;
    // Counts send attempts, duplicates included: a datagram sent twice adds 2, a dropped one adds
    // 0.
    media_sent_ += out.size();
    return ok;
}

bool MediaPeer::send_media(const MediaFields& fields, const std::vector<std::uint8_t>& payload) {
    return send_bytes(seal_media_datagram(options_.key, fields, payload));
}

void MediaPeer::flush() {
    sockaddr_in to;
    std::vector<std::vector<std::uint8_t>> out;
    {
        std::lock_guard lock(mutex_);
        if (!have_client_) return;
        std::memcpy(&to, client_.data(), sizeof to);
        out = link_.flush();
    }
    for (const auto& d : out) send_raw(fd_, d, &to);
    media_sent_ += out.size();
}

std::vector<ProbeSeen> MediaPeer::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::size_t MediaPeer::count(const std::string& magic, bool token_ok) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& s : seen_) n += (s.magic == magic && s.token_ok == token_ok) ? 1 : 0;
    return n;
}

// Counts over the whole log, including frames that arrived before the call, and considers only
// those with the right token. To wait for one more probe after one was seen, pass 2.
bool MediaPeer::wait_count(const std::string& magic, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t c = 0;
        for (const auto& s : seen_) c += (s.magic == magic && s.token_ok) ? 1 : 0;
        return c >= n;
    });
}

void MediaPeer::run() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {other_fd_, POLLIN, 0}};
    std::uint8_t buf[2048];
    while (!stop_) {
        int wait = 10;
        {
            std::lock_guard lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            // The delay is the same for every echo and entries are appended in arrival order, so
            // the front is always due first and the scan can stop there.
            while (!delayed_.empty() && delayed_.front().due <= now) {
                auto d = std::move(delayed_.front());
                delayed_.pop_front();
                send_raw(d.fd, d.data, d.to.data());
            }
            // Pending echoes shorten the poll to 1 ms so they leave close to their due time;
            // otherwise 10 ms limits how long an idle loop takes to notice stop_.
            if (!delayed_.empty()) wait = 1;
        }
        if (::poll(fds, 2, wait) <= 0) continue;
        // Reads one datagram per ready socket in each pass. Anything still queued makes the next
        // poll return at once.
        for (auto& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) handle(buf, static_cast<std::size_t>(n), &from);
        }
    }
}

void MediaPeer::set_control_handler(ControlHandler handler) {
    std::lock_guard lock(control_mutex_);
    control_handler_ = std::move(handler);
}

void MediaPeer::set_other_handler(ControlHandler handler) {
    std::lock_guard lock(control_mutex_);
    other_handler_ = std::move(handler);
}

void MediaPeer::accept_probes_only_from(const std::string& address, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    probe_source_ = address;
    probe_source_port_ = port;
}

// Runs on the receive thread without mutex_ held. A "TWC1" datagram its handler declines goes on
// to the length test, so it may reach the other handler or, at 12 bytes, be logged with an empty
// magic.
void MediaPeer::handle(const std::uint8_t* data, std::size_t length, const void* from_ptr) {
    const auto& from = *static_cast<const sockaddr_in*>(from_ptr);
    if (length >= 4 && std::memcmp(data, "TWC1", 4) == 0) {
        ControlHandler handler;
        {
            std::lock_guard lock(control_mutex_);
            // Calling a copy keeps control_mutex_ free, so a handler can replace itself without a
            // deadlock.
            handler = control_handler_;
        }
        if (handler && handler(data, length)) return;
    }
    if (length != 12) {
        ControlHandler other;
        {
            std::lock_guard lock(control_mutex_);
            other = other_handler_;
        }
        if (other) other(data, length);
        return;
    }
    ProbeSeen s;
    s.magic = std::string(reinterpret_cast<const char*>(data), 4);
    if (s.magic != "TWP1" && s.magic != "TWK1" && s.magic != "TWP2") s.magic.clear();
    // Only frames that carry this stream's token are answered, so the port
    // cannot be used to reflect traffic at a third party.
    s.token_ok = std::memcmp(data + 4, options_.key.data(), 8) == 0;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    s.from_address = text;
    s.from_port = ntohs(from.sin_port);
    s.at = std::chrono::steady_clock::now();

    std::lock_guard lock(mutex_);
    const bool allowed = probe_source_.empty() || (probe_source_ == s.from_address &&
                                                   (probe_source_port_ == 0 || probe_source_port_ == s.from_port));
    const bool echo = allowed && s.token_ok &&
                      ((s.magic == "TWP1" && echo_probes_) || (s.magic == "TWP2" && echo_confirmations_));
    // The client is learned even when echoing is switched off. "TWK1" is only logged: it neither
    // sets the client nor gets an answer.
    if (allowed && s.token_ok && (s.magic == "TWP1" || s.magic == "TWP2")) {
        std::memcpy(client_.data(), &from, sizeof from);
        have_client_ = true;
    }
    seen_.push_back(s);
    // Waiters need mutex_, which is held to the end, so they continue only after an echo has been
    // sent or queued.
    changed_.notify_all();
    if (!echo) return;
    Delayed d;
    d.due = s.at + std::chrono::milliseconds(options_.echo_delay_ms);
    d.data.assign(data, data + length);
    std::memcpy(d.to.data(), &from, sizeof from);
    d.fd = options_.echo_from_other_port ? other_fd_ : fd_;
    if (options_.echo_delay_ms <= 0) {
        send_raw(d.fd, d.data, d.to.data());
    } else {
        delayed_.push_back(std::move(d));
    }
}

}  // namespace tw::sim
