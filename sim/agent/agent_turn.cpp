/*
 * Holds one TURN allocation and shuttles datagrams between the remote peer behind it and a local
 * media endpoint. start runs the Allocate, Refresh and CreatePermission exchanges on the caller's
 * thread through transact, and only then launches run, which polls both sockets until stop. Data
 * indications are unwrapped by on_server_datagram, which also learns the peer; on_forward_datagram
 * wraps the endpoint's answers for that peer and drops them until one is known. Realm, nonce and
 * key need no lock: start uses them before the thread exists, run while it lives, stop after
 * joining it.
 */
#include "agent_turn.h"

#include "sim/stun/stun_codec.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <random>

namespace tw::sim {

using namespace stun;

namespace {

constexpr std::uint32_t kLifetimeSeconds = 600;
// Leaves room for one failed round: after a success at 0 s and a failure at 120 s, the next try
// near 240 s still comes before the permission ends at 300 s.
constexpr auto kRefreshEvery = std::chrono::seconds(120);  // permissions last 300 s, the allocation 600 s

// Takes dotted IPv4 text and does no name lookup; the port is given in host order and stored in
// network order.
sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

void add_turn_options(OptionTable& t, AgentTurnOptions& o) {
    t.add("--turn", true,
          "hold an allocation on this TURN server (IPv4 HOST:PORT, UDP) and relay media through it; prints "
          "turn_relayed=IP:PORT (publish it as the agent's relay candidate)",
          [&o](const std::string& v) {
              const auto colon = v.rfind(':');
              long long port = 0;
              sockaddr_in probe{};
              if (colon == std::string::npos || !parse_int(v.substr(colon + 1), 1, 65535, port) ||
                  ::inet_pton(AF_INET, v.substr(0, colon).c_str(), &probe.sin_addr) != 1)
                  return false;
              // Options are written only once host and port have both passed, so a refused value
              // leaves them unchanged.
              o.enabled = true;
              o.server_host = v.substr(0, colon);
              o.server_port = static_cast<std::uint16_t>(port);
              return true;
          });
    t.add("--turn-user", true, "TURN user name (long-term credentials)", [&o](const std::string& v) {
        o.username = v;
        return !v.empty();
    });
    t.add("--turn-password", true, "TURN password", [&o](const std::string& v) {
        o.password = v;
        return true;
    });
    t.add("--turn-only", false, "answer only probes that come through the allocation (the direct path is blocked)",
          [&o](const std::string&) {
              o.only = true;
              return true;
          });
}

AgentTurn::~AgentTurn() { stop(); }

// On failure the sockets opened so far stay in the members, and stop, which the destructor also
// calls, closes them. The thread starts last, so no other thread reads the server socket while the
// requests here wait for their answers.
bool AgentTurn::start(const AgentTurnOptions& options, const std::string& media_address, std::uint16_t media_port,
                      const std::vector<std::uint8_t>& video_key, std::string& error) {
    if (video_key.size() < 8) {
        error = "the relay probe's token needs the video key";
        return false;
    }
    options_ = options;
    // Four fixed bytes and eight of the key make a 12-byte probe, hence the length check above;
    // on_server_datagram compares all 12.
    probe_ = {'T', 'W', 'P', '1'};
    probe_.insert(probe_.end(), video_key.begin(), video_key.begin() + 8);
    media_ = address_of(media_address, media_port);
    server_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting the UDP socket fixes its destination for plain send and makes the kernel drop
    // datagrams from other sources.
    const sockaddr_in server = address_of(options.server_host, options.server_port);
    if (server_fd_ < 0 || ::connect(server_fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        error = "cannot reach the TURN server " + options.server_host;
        return false;
    }
    sockaddr_in bound{};
    forward_fd_ = open_udp(forward_address_, bound);
    if (forward_fd_ < 0) {
        error = "cannot open the forwarding socket";
        return false;
    }
    forward_port_ = ntohs(bound.sin_port);

    std::vector<std::uint8_t> answer;
    if (!transact(
            kAllocate,
            [](Writer& w) {
                // The protocol number belongs in the attribute's first byte, so 17 is shifted to
                // the top and the three reserved bytes stay zero.
                w.attr_u32(kAttrTransport, 17u << 24);  // UDP
                w.attr_u32(kAttrLifetime, kLifetimeSeconds);
            },
            error, &answer))
        return false;
    Msg m;
    sockaddr_in relayed{};
    if (!read_message(answer.data(), answer.size(), m) || !decode_xor_v4(m, m.get(kAttrXorRelayed), relayed)) {
        error = "the TURN server's Allocate answer has no relayed address";
        return false;
    }
    // From here on a non-empty relayed_ marks an allocation to give back, so stop releases it even
    // if the permission request below fails.
    relayed_ = endpoint(relayed);
    relay_ip_ = ip_text(relayed);
    if (!refresh_and_permit(error)) return false;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// Joins the relay thread before touching the socket, nonce and key it uses. Clearing relayed_ and
// setting the descriptors to -1 makes a second call, such as the destructor's after an explicit
// stop, release and close nothing twice.
void AgentTurn::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (server_fd_ >= 0 && !relayed_.empty()) {
        // Give the allocation back (LIFETIME 0); the answer is not awaited.
        std::uint8_t tid[12];
        std::random_device rd;
        for (auto& b : tid) b = static_cast<std::uint8_t>(rd());
        Writer w(kRefresh, 0, tid);
        w.attr_u32(kAttrLifetime, 0);
        w.attr(kAttrUsername, options_.username.data(), options_.username.size());
        w.attr(kAttrRealm, realm_.data(), realm_.size());
        w.attr(kAttrNonce, nonce_.data(), nonce_.size());
        if (w.integrity(key_)) {
            const auto bytes = w.done();
            (void)::send(server_fd_, bytes.data(), bytes.size(), 0);
        }
        relayed_.clear();
    }
    if (server_fd_ >= 0) ::close(server_fd_);
    if (forward_fd_ >= 0) ::close(forward_fd_);
    server_fd_ = forward_fd_ = -1;
}

// The permission is asked for only if the refresh succeeded. TURN permissions cover an IP address
// and ignore the port, so port 0 admits peers on any port of the relay's address.
bool AgentTurn::refresh_and_permit(std::string& error) {
    const sockaddr_in peers = address_of(relay_ip_, 0);
    return transact(kRefresh, [](Writer& w) { w.attr_u32(kAttrLifetime, kLifetimeSeconds); }, error) &&
           transact(kCreatePermission, [&peers](Writer& w) { w.xor_address(kAttrXorPeer, peers); }, error);
}

// A first call typically takes two rounds: without a key it draws a 401 with realm and nonce, then
// it repeats with the derived key. The third round leaves room for a 438. Later calls find key_
// set and authenticate from round 0. Each round builds a new request with a new transaction id,
// because MESSAGE-INTEGRITY covers the changed nonce.
bool AgentTurn::transact(std::uint16_t method, const Attributes& attributes, std::string& error,
                         std::vector<std::uint8_t>* answer) {
    std::random_device rd;
    // An unauthenticated first try learns realm and nonce; a stale nonce is replaced once more.
    for (int round = 0; round < 3; ++round) {
        std::uint8_t tid[12];
        for (auto& b : tid) b = static_cast<std::uint8_t>(rd());
        Writer w(method, 0, tid);
        attributes(w);
        if (!key_.empty()) {
            w.attr(kAttrUsername, options_.username.data(), options_.username.size());
            w.attr(kAttrRealm, realm_.data(), realm_.size());
            w.attr(kAttrNonce, nonce_.data(), nonce_.size());
            if (!w.integrity(key_)) {
                error = "libcrypto refused the HMAC of MESSAGE-INTEGRITY";
                return false;
            }
        }
        const auto request = w.done();
        bool answered = false;
        // Resends the identical bytes up to five times, 500 ms apart, so a silent server costs
        // about 2.5 s a round. As the id stays the same, a late answer to an earlier send still
        // counts.
        for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
            if (::send(server_fd_, request.data(), request.size(), 0) < 0) {
                error = "TURN request not sent: " + std::string(std::strerror(errno));
                return false;
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (!answered) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                                      std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd p{server_fd_, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
                std::uint8_t buf[2048];
                const ssize_t n = ::recv(server_fd_, buf, sizeof buf, 0);
                if (n <= 0) continue;
                Msg m;
                // Classes 2 and 3 are success and error responses. Whatever isn't the answer to
                // this id goes to the relay path, so media arriving during a refresh is not lost.
                if (!read_message(buf, static_cast<std::size_t>(n), m) || m.method != method || m.cls < 2 ||
                    std::memcmp(m.tid, tid, 12) != 0) {
                    on_server_datagram(buf, static_cast<std::size_t>(n));
                    continue;
                }
                // Also ends the resend loop when the break below leaves the inner one, so the next
                // round starts at once.
                answered = true;
                if (m.cls == 2) {
                    if (answer) answer->assign(buf, buf + n);
                    return true;
                }
                const Attr* code = m.get(kAttrErrorCode);
                // ERROR-CODE keeps the hundreds digit in byte 2 and the rest in byte 3: 4 and 38
                // give 438. A missing or short attribute gives 0, which is reported as an error.
                const int status = code && code->length >= 4
                                       ? m.base[code->offset + 2] * 100 + m.base[code->offset + 3]
                                       : 0;
                const std::string nonce = m.text(m.get(kAttrNonce));
                if ((status == 401 || status == 438) && !nonce.empty()) {
                    nonce_ = nonce;
                    if (m.get(kAttrRealm)) realm_ = m.text(m.get(kAttrRealm));
                    // A 401 to a request that already carried the key means the credentials are wrong.
                    if (status == 401 && !key_.empty() && round > 0) {
                        error = "the TURN server refused the credentials";
                        return false;
                    }
                    key_ = md5_key(options_.username, realm_, options_.password);
                    if (key_.empty()) {
                        error = "libcrypto refused MD5: no TURN key";
                        return false;
                    }
                    break;  // next round, authenticated
                }
                const std::string reason =
                    code && code->length > 4
                        ? std::string(reinterpret_cast<const char*>(m.base + code->offset + 4), code->length - 4)
                        : std::string();
                error = "TURN error " + std::to_string(status) + " " + reason;
                return false;
            }
        }
        if (!answered) {
            error = "no answer from the TURN server";
            return false;
        }
    }
    error = "the TURN server kept refusing the request";
    return false;
}

// A probe from a new address makes that address the peer; other data passes only if address and
// port both match the current peer. Probes are forwarded too, so the media endpoint sees them, and
// its replies return to forward_fd_, the socket they were sent from.
void AgentTurn::on_server_datagram(const std::uint8_t* data, std::size_t length) {
    Msg m;
    // Data indications only: no channel is ever bound here.
    if (!read_message(data, length, m) || m.method != kData || m.cls != 1) return;
    sockaddr_in from{};
    const Attr* payload = m.get(kAttrData);
    if (!decode_xor_v4(m, m.get(kAttrXorPeer), from) || payload == nullptr) return;
    const std::uint8_t* bytes = m.base + payload->offset;
    const bool probe = payload->length == probe_.size() && std::memcmp(bytes, probe_.data(), probe_.size()) == 0;
    bool fresh = false;
    {
        std::lock_guard lock(peer_mutex_);
        const bool same =
            have_peer_ && from.sin_addr.s_addr == peer_.sin_addr.s_addr && from.sin_port == peer_.sin_port;
        if (!same && !probe) return;  // not from the engine's allocation
        fresh = !same;
        peer_ = from;
        have_peer_ = true;
    }
    // Runs after the lock is released, so the callback can't block on or hold peer_mutex_.
    // on_peer_ itself is read without a lock and so must be set before start.
    if (fresh && on_peer_) on_peer_(endpoint(from));
    from_peer_.fetch_add(1);
    (void)::sendto(forward_fd_, bytes, payload->length, 0, reinterpret_cast<const sockaddr*>(&media_), sizeof media_);
}

void AgentTurn::on_forward_datagram(const std::uint8_t* data, std::size_t length) {
    sockaddr_in peer{};
    {
        std::lock_guard lock(peer_mutex_);
        if (!have_peer_) return;
        peer = peer_;
    }
    std::uint8_t tid[12];
    // Indications get no answer to match, so a cheap generator seeded once per thread is enough
    // for their ids.
    static thread_local std::mt19937 rng{std::random_device{}()};
    for (auto& b : tid) b = static_cast<std::uint8_t>(rng());
    Writer w(kSend, 1, tid);
    w.xor_address(kAttrXorPeer, peer);
    w.attr(kAttrData, data, length);
    const auto bytes = w.done();
    if (::send(server_fd_, bytes.data(), bytes.size(), 0) >= 0) to_peer_.fetch_add(1);
}

// The 50 ms poll limit bounds how long an idle loop takes to notice stop_. A failed refresh is
// logged and relaying goes on until the next try. While a refresh waits for its answer, datagrams
// from the media endpoint queue in the forwarding socket.
void AgentTurn::run() {
    auto next_refresh = std::chrono::steady_clock::now() + kRefreshEvery;
    std::uint8_t buf[2048];
    while (!stop_) {
        if (std::chrono::steady_clock::now() >= next_refresh) {
            std::string error;
            if (!refresh_and_permit(error)) std::cerr << "tw-sim-agent: TURN refresh failed: " << error << "\n";
            next_refresh = std::chrono::steady_clock::now() + kRefreshEvery;
        }
        pollfd p[2] = {{server_fd_, POLLIN, 0}, {forward_fd_, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        if (p[0].revents & POLLIN) {
            const ssize_t n = ::recv(server_fd_, buf, sizeof buf, 0);
            if (n > 0) on_server_datagram(buf, static_cast<std::size_t>(n));
        }
        if (p[1].revents & POLLIN) {
            const ssize_t n = ::recv(forward_fd_, buf, sizeof buf, 0);
            if (n > 0) on_forward_datagram(buf, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace tw::sim
