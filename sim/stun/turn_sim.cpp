#include "sim/stun/turn_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <random>

namespace tw::sim {
namespace {

constexpr std::uint32_t kCookie = 0x2112A442;

// Methods and attributes (RFC 5389 section 18, RFC 5766 sections 13 and 14).
enum : std::uint16_t {
    kBinding = 0x001, kAllocate = 0x003, kRefresh = 0x004, kSend = 0x006, kData = 0x007,
    kCreatePermission = 0x008, kChannelBind = 0x009,
};
enum : std::uint16_t {
    kAttrMapped = 0x0001, kAttrUsername = 0x0006, kAttrIntegrity = 0x0008, kAttrErrorCode = 0x0009,
    kAttrChannel = 0x000C, kAttrLifetime = 0x000D, kAttrXorPeer = 0x0012, kAttrData = 0x0013,
    kAttrRealm = 0x0014, kAttrNonce = 0x0015, kAttrXorRelayed = 0x0016, kAttrTransport = 0x0019,
    kAttrXorMapped = 0x0020,
};

struct Attr {
    std::uint16_t type;
    std::size_t offset;  // of the value
    std::uint16_t length;
};

// What this server reads of a message.
struct Msg {
    std::uint16_t method = 0;
    std::uint8_t cls = 0;
    std::uint8_t tid[12] = {};
    std::vector<Attr> attrs;
    const std::uint8_t* base = nullptr;
    std::size_t size = 0;

    const Attr* get(std::uint16_t t) const {
        for (const Attr& a : attrs)
            if (a.type == t) return &a;
        return nullptr;
    }
    std::string text(const Attr* a) const {
        return a ? std::string(reinterpret_cast<const char*>(base + a->offset), a->length) : std::string();
    }
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(be16(p)) << 16 | be16(p + 2); }

bool read_message(const std::uint8_t* p, std::size_t n, Msg& m) {
    if (n < 20 || (p[0] & 0xC0) != 0 || be32(p + 4) != kCookie) return false;
    const std::size_t len = be16(p + 2);
    if (len % 4 != 0 || 20 + len > n) return false;
    const std::uint16_t type = be16(p);
    // Method bits M0-M3, M4-M6, M7-M11 around the class bits C0 (bit 4) and C1 (bit 8).
    m.method = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    m.cls = static_cast<std::uint8_t>(((type & 0x0010) >> 4) | ((type & 0x0100) >> 7));
    std::memcpy(m.tid, p + 8, 12);
    m.base = p;
    m.size = 20 + len;
    for (std::size_t off = 20; off + 4 <= 20 + len;) {
        const std::uint16_t t = be16(p + off);
        const std::uint16_t l = be16(p + off + 2);
        if (off + 4 + l > 20 + len) return false;
        m.attrs.push_back({t, off + 4, l});
        off += 4 + ((l + 3u) / 4u) * 4u;
    }
    return true;
}

class Writer {
public:
    Writer(std::uint16_t method, std::uint8_t cls, const std::uint8_t tid[12]) {
        const std::uint16_t type = static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                                              ((method & 0x0F80) << 2) | ((cls & 1) << 4) |
                                                              ((cls & 2) << 7));
        u16(type);
        u16(0);
        u16(static_cast<std::uint16_t>(kCookie >> 16));
        u16(static_cast<std::uint16_t>(kCookie));
        b_.insert(b_.end(), tid, tid + 12);
    }
    void attr(std::uint16_t type, const void* v, std::size_t n) {
        u16(type);
        u16(static_cast<std::uint16_t>(n));
        const auto* p = static_cast<const std::uint8_t*>(v);
        b_.insert(b_.end(), p, p + n);
        while (b_.size() % 4) b_.push_back(0);
    }
    void attr_u32(std::uint16_t type, std::uint32_t v) {
        const std::uint8_t x[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
        attr(type, x, 4);
    }
    void xor_address(std::uint16_t type, const sockaddr_in& a) {
        std::uint8_t v[8] = {0, 1};
        const std::uint16_t port = static_cast<std::uint16_t>(ntohs(a.sin_port) ^ (kCookie >> 16));
        v[2] = static_cast<std::uint8_t>(port >> 8);
        v[3] = static_cast<std::uint8_t>(port);
        const std::uint32_t ip = ntohl(a.sin_addr.s_addr) ^ kCookie;
        for (int i = 0; i < 4; ++i) v[4 + i] = static_cast<std::uint8_t>(ip >> (24 - 8 * i));
        attr(type, v, 8);
    }
    void plain_address(std::uint16_t type, const sockaddr_in& a) {
        std::uint8_t v[8] = {0, 1};
        v[2] = static_cast<std::uint8_t>(ntohs(a.sin_port) >> 8);
        v[3] = static_cast<std::uint8_t>(ntohs(a.sin_port));
        std::memcpy(v + 4, &a.sin_addr.s_addr, 4);
        attr(type, v, 8);
    }
    void error(int code, const std::string& reason) {
        std::vector<std::uint8_t> v = {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
        v.insert(v.end(), reason.begin(), reason.end());
        attr(kAttrErrorCode, v.data(), v.size());
    }
    // MESSAGE-INTEGRITY over the message with the length counting it.
    void integrity(const std::vector<std::uint8_t>& key) {
        set_length(b_.size() - 20 + 24);
        unsigned int n = 0;
        std::uint8_t mac[EVP_MAX_MD_SIZE];
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), b_.data(), b_.size(), mac, &n);
        attr(kAttrIntegrity, mac, 20);
    }
    std::vector<std::uint8_t> done() {
        set_length(b_.size() - 20);
        return b_;
    }

private:
    void u16(std::uint16_t v) {
        b_.push_back(static_cast<std::uint8_t>(v >> 8));
        b_.push_back(static_cast<std::uint8_t>(v));
    }
    void set_length(std::size_t n) {
        b_[2] = static_cast<std::uint8_t>(n >> 8);
        b_[3] = static_cast<std::uint8_t>(n);
    }
    std::vector<std::uint8_t> b_;
};

bool decode_xor_v4(const Msg& m, const Attr* a, sockaddr_in& out) {
    if (a == nullptr || a->length < 8 || m.base[a->offset + 1] != 1) return false;
    const std::uint8_t* v = m.base + a->offset;
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(be16(v + 2) ^ (kCookie >> 16)));
    out.sin_addr.s_addr = htonl(be32(v + 4) ^ kCookie);
    return true;
}

std::string ip_text(const sockaddr_in& a) {
    char t[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
    return t;
}

std::string endpoint(const sockaddr_in& a) { return ip_text(a) + ":" + std::to_string(ntohs(a.sin_port)); }

int open_udp(const std::string& address, sockaddr_in& bound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return fd;
}

std::vector<std::uint8_t> md5_key(const std::string& user, const std::string& realm, const std::string& password) {
    const std::string s = user + ":" + realm + ":" + password;
    std::vector<std::uint8_t> key(16);
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), key.data(), &n, EVP_md5(), nullptr);
    return key;
}

bool integrity_ok(const Msg& m, const Attr* mi, const std::vector<std::uint8_t>& key) {
    if (mi == nullptr || mi->length != 20) return false;
    const std::size_t header_at = mi->offset - 4;
    std::vector<std::uint8_t> copy(m.base, m.base + header_at);
    const std::size_t len = header_at - 20 + 24;
    copy[2] = static_cast<std::uint8_t>(len >> 8);
    copy[3] = static_cast<std::uint8_t>(len);
    unsigned int n = 0;
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), copy.data(), copy.size(), mac, &n);
    return std::memcmp(mac, m.base + mi->offset, 20) == 0;
}

}  // namespace

struct TurnSim::Allocation {
    sockaddr_in client{};
    int relay = -1;
    sockaddr_in relayed{};
    std::chrono::steady_clock::time_point expires;
    std::vector<std::string> permissions;            // peer IPs
    std::map<std::uint16_t, sockaddr_in> channels;   // number -> peer
    // Owned allocations (no TURN client behind them).
    bool owned = false;
    int forward = -1;
    sockaddr_in forwarding{};
    sockaddr_in target{};
    sockaddr_in other{};  // port 0: none
    sockaddr_in owned_peer{};

    bool permitted(const sockaddr_in& peer) const {
        return std::find(permissions.begin(), permissions.end(), ip_text(peer)) != permissions.end();
    }
};

TurnSim::~TurnSim() { stop(); }

bool TurnSim::start(const TurnSimOptions& options) {
    stop();
    options_ = options;
    sockaddr_in bound{};
    socket_ = open_udp(options.bind_address, bound);
    if (socket_ < 0) return false;
    port_ = ntohs(bound.sin_port);
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    std::random_device rd;
    nonce_ = "n" + std::to_string(rd()) + "x" + std::to_string(rd());
    {
        std::lock_guard lock(mutex_);
        records_.clear();
        standing_.clear();
        scripted_.clear();
    }
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void TurnSim::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    std::lock_guard lock(mutex_);
    for (auto& [key, a] : allocations_) {
        ::close(a->relay);
        delete a;
    }
    for (Allocation* a : owned_) {
        ::close(a->relay);
        ::close(a->forward);
        delete a;
    }
    allocations_.clear();
    owned_.clear();
    newest_ = nullptr;
}

void TurnSim::set_fault(std::uint16_t method, TurnFault fault) {
    std::lock_guard lock(mutex_);
    standing_[method] = fault;
}

void TurnSim::push_fault(std::uint16_t method, TurnFault fault) {
    std::lock_guard lock(mutex_);
    scripted_[method].push_back(fault);
}

void TurnSim::clear_faults() {
    std::lock_guard lock(mutex_);
    standing_.clear();
    scripted_.clear();
}

TurnFault TurnSim::take_fault(std::uint16_t method) {
    auto& q = scripted_[method];
    if (!q.empty()) {
        const TurnFault f = q.front();
        q.pop_front();
        return f;
    }
    const auto it = standing_.find(method);
    return it == standing_.end() ? TurnFault{} : it->second;
}

std::vector<TurnDatagramRecord> TurnSim::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void TurnSim::clear_records() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

std::size_t TurnSim::request_count(std::uint16_t method) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [method](const TurnDatagramRecord& r) {
        return r.direction == TurnDirection::FromClient && r.stun && r.method == method && r.message_class == 0;
    }));
}

std::size_t TurnSim::transaction_count(std::uint16_t method) const {
    std::lock_guard lock(mutex_);
    std::set<std::vector<std::uint8_t>> ids;
    for (const TurnDatagramRecord& r : records_) {
        if (r.direction != TurnDirection::FromClient || !r.stun || r.method != method || r.message_class != 0) continue;
        if (r.bytes.size() >= 20) ids.emplace(r.bytes.begin() + 8, r.bytes.begin() + 20);
    }
    return ids.size();
}

std::size_t TurnSim::allocation_count() const {
    std::lock_guard lock(mutex_);
    return allocations_.size();
}

std::uint16_t TurnSim::last_relayed_port() const {
    std::lock_guard lock(mutex_);
    return newest_ ? ntohs(newest_->relayed.sin_port) : 0;
}

std::map<std::uint16_t, std::string> TurnSim::channels() const {
    std::lock_guard lock(mutex_);
    std::map<std::uint16_t, std::string> out;
    if (newest_)
        for (const auto& [n, peer] : newest_->channels) out[n] = endpoint(peer);
    return out;
}

std::vector<std::string> TurnSim::permissions() const {
    std::lock_guard lock(mutex_);
    return newest_ ? newest_->permissions : std::vector<std::string>{};
}

std::pair<std::uint16_t, std::uint16_t> TurnSim::add_owned_allocation(const std::string& target_ip,
                                                                      std::uint16_t target_port,
                                                                      const std::string& peer_ip,
                                                                      std::uint16_t peer_port,
                                                                      std::vector<std::string> permit,
                                                                      const std::string& other_ip,
                                                                      std::uint16_t other_port) {
    auto* a = new Allocation;
    if (other_port != 0) {
        a->other.sin_family = AF_INET;
        a->other.sin_port = htons(other_port);
        ::inet_pton(AF_INET, other_ip.c_str(), &a->other.sin_addr);
    }
    a->owned = true;
    a->relay = open_udp(options_.bind_address, a->relayed);
    a->forward = open_udp(options_.bind_address, a->forwarding);
    a->target.sin_family = AF_INET;
    a->target.sin_port = htons(target_port);
    ::inet_pton(AF_INET, target_ip.c_str(), &a->target.sin_addr);
    a->owned_peer.sin_family = AF_INET;
    a->owned_peer.sin_port = htons(peer_port);
    ::inet_pton(AF_INET, peer_ip.c_str(), &a->owned_peer.sin_addr);
    a->permissions = std::move(permit);
    a->expires = std::chrono::steady_clock::time_point::max();
    std::lock_guard lock(mutex_);
    owned_.push_back(a);
    return {ntohs(a->relayed.sin_port), ntohs(a->forwarding.sin_port)};
}

void TurnSim::set_owned_peer(std::uint16_t relayed_port, const std::string& peer_ip, std::uint16_t peer_port) {
    std::lock_guard lock(mutex_);
    for (Allocation* a : owned_) {
        if (ntohs(a->relayed.sin_port) != relayed_port) continue;
        a->owned_peer.sin_port = htons(peer_port);
        ::inet_pton(AF_INET, peer_ip.c_str(), &a->owned_peer.sin_addr);
    }
}

void TurnSim::record(TurnDirection direction, const std::uint8_t* data, std::size_t length, const std::string& peer) {
    TurnDatagramRecord r;
    r.at = std::chrono::steady_clock::now();
    r.direction = direction;
    r.bytes.assign(data, data + length);
    r.peer = peer;
    Msg m;
    if ((direction == TurnDirection::FromClient || direction == TurnDirection::ToClient) && read_message(data, length, m)) {
        r.stun = true;
        r.method = m.method;
        r.message_class = m.cls;
    }
    records_.push_back(std::move(r));
}

void TurnSim::send_to_client(const std::vector<std::uint8_t>& bytes, const void* to, unsigned to_len) {
    record(TurnDirection::ToClient, bytes.data(), bytes.size(), {});
    ::sendto(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL, static_cast<const sockaddr*>(to), to_len);
}

bool TurnSim::send_raw_to_client(const std::uint8_t* data, std::size_t length) {
    sockaddr_in to{};
    {
        std::lock_guard lock(mutex_);
        if (newest_ == nullptr) return false;
        to = newest_->client;
    }
    return ::sendto(socket_, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(length);
}

void TurnSim::run() {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_) {
        std::vector<pollfd> fds;
        std::vector<std::pair<Allocation*, bool>> owners;  // (allocation, is forwarding socket)
        {
            std::lock_guard lock(mutex_);
            fds.push_back({socket_, POLLIN, 0});
            owners.push_back({nullptr, false});
            const auto now = std::chrono::steady_clock::now();
            for (auto it = allocations_.begin(); it != allocations_.end();) {
                if (it->second->expires <= now) {
                    if (newest_ == it->second) newest_ = nullptr;
                    ::close(it->second->relay);
                    delete it->second;
                    it = allocations_.erase(it);
                    continue;
                }
                fds.push_back({it->second->relay, POLLIN, 0});
                owners.push_back({it->second, false});
                ++it;
            }
            for (Allocation* a : owned_) {
                fds.push_back({a->relay, POLLIN, 0});
                owners.push_back({a, false});
                fds.push_back({a->forward, POLLIN, 0});
                owners.push_back({a, true});
            }
        }
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            for (int reads = 0; reads < 64; ++reads) {
                sockaddr_in from{};
                iovec iov{buffer.data(), buffer.size()};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                msghdr msg{};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof from;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                const ssize_t n = ::recvmsg(fds[i].fd, &msg, MSG_DONTWAIT);
                if (n < 0) break;
                auto kernel_at = std::chrono::system_clock::now();
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts{};
                        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        kernel_at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
                    }
                }
                const socklen_t from_len = msg.msg_namelen;
                std::lock_guard lock(mutex_);
                if (owners[i].first == nullptr) {
                    on_client_datagram(buffer.data(), static_cast<std::size_t>(n), &from, from_len, kernel_at);
                } else if (owners[i].second) {
                    on_owned_forward(*owners[i].first, buffer.data(), static_cast<std::size_t>(n));
                } else {
                    // The allocation may have gone while the lock was free.
                    Allocation* a = owners[i].first;
                    const bool live = std::find(owned_.begin(), owned_.end(), a) != owned_.end() ||
                                      std::any_of(allocations_.begin(), allocations_.end(),
                                                  [a](const auto& kv) { return kv.second == a; });
                    if (live) on_relay_datagram(*a, buffer.data(), static_cast<std::size_t>(n), &from);
                }
            }
        }
    }
}

void TurnSim::on_owned_forward(Allocation& a, const std::uint8_t* data, std::size_t length) {
    record(TurnDirection::ToPeer, data, length, endpoint(a.owned_peer));
    ::sendto(a.relay, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a.owned_peer), sizeof a.owned_peer);
}

void TurnSim::on_relay_datagram(Allocation& a, const std::uint8_t* data, std::size_t length, const void* from_addr) {
    const auto& from = *static_cast<const sockaddr_in*>(from_addr);
    record(TurnDirection::FromPeer, data, length, endpoint(from));
    if (!a.permitted(from)) return;
    if (a.owned) {
        const bool probe_frame = length == 12 && (std::memcmp(data, "TWP1", 4) == 0 || std::memcmp(data, "TWK1", 4) == 0 ||
                                                  std::memcmp(data, "TWP2", 4) == 0);
        const sockaddr_in& to = a.other.sin_port != 0 && !probe_frame ? a.other : a.target;
        ::sendto(a.forward, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return;
    }
    for (const auto& [number, peer] : a.channels) {
        if (peer.sin_addr.s_addr == from.sin_addr.s_addr && peer.sin_port == from.sin_port) {
            std::vector<std::uint8_t> frame(4 + ((length + 3) / 4) * 4, 0);
            frame[0] = static_cast<std::uint8_t>(number >> 8);
            frame[1] = static_cast<std::uint8_t>(number);
            frame[2] = static_cast<std::uint8_t>(length >> 8);
            frame[3] = static_cast<std::uint8_t>(length);
            std::memcpy(frame.data() + 4, data, length);
            send_to_client(frame, &a.client, sizeof a.client);
            return;
        }
    }
    std::uint8_t tid[12];
    std::random_device rd;
    for (auto& b : tid) b = static_cast<std::uint8_t>(rd());
    Writer w(kData, 1, tid);
    w.xor_address(kAttrXorPeer, from);
    w.attr(kAttrData, data, length);
    send_to_client(w.done(), &a.client, sizeof a.client);
}

void TurnSim::on_client_datagram(const std::uint8_t* data, std::size_t length, const void* from_addr, unsigned from_len,
                                 std::chrono::system_clock::time_point kernel_at) {
    const auto& from = *static_cast<const sockaddr_in*>(from_addr);
    record(TurnDirection::FromClient, data, length, {});
    records_.back().kernel_at = kernel_at;
    const auto found = allocations_.find(endpoint(from));
    Allocation* alloc = found == allocations_.end() ? nullptr : found->second;

    if (length >= 4 && (data[0] & 0xC0) == 0x40) {  // ChannelData
        if (alloc == nullptr) return;
        const std::uint16_t number = be16(data);
        const std::size_t n = be16(data + 2);
        const auto ch = alloc->channels.find(number);
        if (ch == alloc->channels.end() || 4 + n > length) return;
        record(TurnDirection::ToPeer, data + 4, n, endpoint(ch->second));
        ::sendto(alloc->relay, data + 4, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ch->second), sizeof ch->second);
        return;
    }
    Msg m;
    if (!read_message(data, length, m)) return;
    if (m.method == kSend && m.cls == 1) {
        sockaddr_in peer{};
        const Attr* d = m.get(kAttrData);
        if (alloc == nullptr || d == nullptr || !decode_xor_v4(m, m.get(kAttrXorPeer), peer) || !alloc->permitted(peer)) return;
        record(TurnDirection::ToPeer, m.base + d->offset, d->length, endpoint(peer));
        ::sendto(alloc->relay, m.base + d->offset, d->length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer),
                 sizeof peer);
        return;
    }
    if (m.cls != 0) return;
    const TurnFault fault = take_fault(m.method);
    if (fault.kind == TurnFaultKind::Silent) return;

    auto reply_error = [&](int code, const std::string& reason, bool challenge) {
        Writer w(m.method, 3, m.tid);
        w.error(code, reason);
        if (challenge) {
            w.attr(kAttrRealm, options_.realm.data(), options_.realm.size());
            w.attr(kAttrNonce, nonce_.data(), nonce_.size());
        }
        send_to_client(w.done(), &from, from_len);
    };

    // Authentication (RFC 5389 section 10.2).
    std::vector<std::uint8_t> key;
    if (options_.require_auth) {
        const Attr* mi = m.get(kAttrIntegrity);
        const std::string user = m.text(m.get(kAttrUsername));
        if (mi == nullptr || user.empty() || m.get(kAttrRealm) == nullptr || m.get(kAttrNonce) == nullptr) {
            reply_error(401, "Unauthorized", true);
            return;
        }
        const auto u = options_.users.find(user);
        if (u == options_.users.end()) {
            reply_error(401, "Unauthorized", true);
            return;
        }
        if (m.text(m.get(kAttrNonce)) != nonce_ || fault.kind == TurnFaultKind::StaleNonce) {
            nonce_ = "n" + std::to_string(++nonce_counter_) + "-" + nonce_;
            if (nonce_.size() > 100) nonce_ = "n" + std::to_string(nonce_counter_);
            reply_error(438, "Stale Nonce", true);
            return;
        }
        key = md5_key(user, m.text(m.get(kAttrRealm)), u->second);
        if (!integrity_ok(m, mi, key)) {
            reply_error(401, "Unauthorized", true);
            return;
        }
    }

    if (fault.kind == TurnFaultKind::Error) {
        reply_error(fault.code, "Scripted failure", false);
        return;
    }
    if (fault.kind == TurnFaultKind::Stray) {
        std::uint8_t other[12];
        std::memcpy(other, m.tid, 12);
        other[0] ^= 0xFF;
        Writer wrong_id(m.method, 2, other);
        send_to_client(wrong_id.done(), &from, from_len);
        Writer wrong_method(m.method == kRefresh ? kAllocate : kRefresh, 2, m.tid);
        send_to_client(wrong_method.done(), &from, from_len);
        Writer wrong_error(m.method, 3, other);
        wrong_error.error(400, "stray");
        send_to_client(wrong_error.done(), &from, from_len);
    }
    if (fault.kind == TurnFaultKind::Unsolicited && alloc != nullptr) {
        std::uint8_t tid[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(4242);
        ::inet_pton(AF_INET, "127.0.0.3", &peer.sin_addr);
        Writer w(kData, 1, tid);
        w.xor_address(kAttrXorPeer, peer);
        const char first[] = "unsolicited-1";
        w.attr(kAttrData, first, sizeof first - 1);
        send_to_client(w.done(), &from, from_len);
        if (!alloc->channels.empty()) {
            const std::uint16_t number = alloc->channels.begin()->first;
            std::vector<std::uint8_t> frame(20, 0);
            frame[0] = static_cast<std::uint8_t>(number >> 8);
            frame[1] = static_cast<std::uint8_t>(number);
            frame[3] = 13;
            const char second[] = "unsolicited-2";
            std::memcpy(frame.data() + 4, second, 13);
            send_to_client(frame, &from, from_len);
        }
    }

    Writer ok(m.method, 2, m.tid);
    std::uint32_t lifetime = 0;
    bool add_lifetime = false;
    switch (m.method) {
    case kBinding:
        ok.xor_address(kAttrXorMapped, from);
        break;
    case kAllocate: {
        if (alloc != nullptr) {
            reply_error(437, "Allocation Mismatch", false);
            return;
        }
        const Attr* t = m.get(kAttrTransport);
        if (t == nullptr || t->length < 1 || m.base[t->offset] != 17) {
            reply_error(442, "Unsupported Transport Protocol", false);
            return;
        }
        const Attr* l = m.get(kAttrLifetime);
        lifetime = l && l->length >= 4 ? be32(m.base + l->offset) : 600;
        lifetime = std::min(std::max<std::uint32_t>(lifetime, 1), options_.max_lifetime);
        auto* a = new Allocation;
        a->client = from;
        a->relay = open_udp(options_.bind_address, a->relayed);
        if (a->relay < 0) {
            delete a;
            reply_error(508, "Insufficient Capacity", false);
            return;
        }
        a->expires = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
        allocations_[endpoint(from)] = a;
        newest_ = a;
        if (fault.kind == TurnFaultKind::MappedAddressOnly) {
            ok.plain_address(kAttrMapped, a->relayed);
        } else {
            ok.xor_address(kAttrXorRelayed, a->relayed);
            ok.xor_address(kAttrXorMapped, from);
        }
        add_lifetime = true;
        break;
    }
    case kRefresh: {
        if (alloc == nullptr) {
            reply_error(437, "Allocation Mismatch", false);
            return;
        }
        const Attr* l = m.get(kAttrLifetime);
        lifetime = l && l->length >= 4 ? be32(m.base + l->offset) : 600;
        lifetime = std::min(lifetime, options_.max_lifetime);
        if (lifetime == 0) {
            alloc->expires = std::chrono::steady_clock::now();
        } else {
            alloc->expires = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
        }
        add_lifetime = true;
        break;
    }
    case kCreatePermission: {
        if (alloc == nullptr) {
            reply_error(437, "Allocation Mismatch", false);
            return;
        }
        bool any = false;
        for (const Attr& at : m.attrs) {
            sockaddr_in peer{};
            if (at.type == kAttrXorPeer && decode_xor_v4(m, &at, peer)) {
                any = true;
                if (!alloc->permitted(peer)) alloc->permissions.push_back(ip_text(peer));
            }
        }
        if (!any) {
            reply_error(400, "Bad Request", false);
            return;
        }
        break;
    }
    case kChannelBind: {
        if (alloc == nullptr) {
            reply_error(437, "Allocation Mismatch", false);
            return;
        }
        const Attr* c = m.get(kAttrChannel);
        sockaddr_in peer{};
        if (c == nullptr || c->length != 4 || !decode_xor_v4(m, m.get(kAttrXorPeer), peer)) {
            reply_error(400, "Bad Request", false);
            return;
        }
        const std::uint16_t number = be16(m.base + c->offset);
        if (number < 0x4000 || number > 0x7FFF) {
            reply_error(400, "Bad Request", false);
            return;
        }
        for (const auto& [n, p] : alloc->channels) {
            const bool same_peer = p.sin_addr.s_addr == peer.sin_addr.s_addr && p.sin_port == peer.sin_port;
            if ((n == number) != same_peer) {
                reply_error(400, "Bad Request", false);
                return;
            }
        }
        alloc->channels[number] = peer;
        if (!alloc->permitted(peer)) alloc->permissions.push_back(ip_text(peer));
        break;
    }
    default:
        reply_error(400, "Bad Request", false);
        return;
    }
    if (add_lifetime) {
        if (fault.kind == TurnFaultKind::LifetimeZero) {
            ok.attr_u32(kAttrLifetime, 0);
        } else if (fault.kind != TurnFaultKind::LifetimeAbsent) {
            ok.attr_u32(kAttrLifetime, lifetime);
        }
    }
    if (!key.empty() && fault.kind != TurnFaultKind::NoIntegrity) {
        if (fault.kind == TurnFaultKind::WrongIntegrity) key[0] ^= 0x55;
        ok.integrity(key);
    }
    send_to_client(ok.done(), &from, from_len);
}

}  // namespace tw::sim
