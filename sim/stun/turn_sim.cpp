/*
 * Plays a TURN server over UDP on one background thread. run polls the client socket and the relay
 * sockets and hands each datagram on: on_client_datagram takes requests, indications and
 * ChannelData, on_relay_datagram carries peer traffic back, and on_owned_forward serves the
 * allocations made by add_owned_allocation. These handlers log through record, and the request
 * counters are worked out from that log. The handlers, record, send_to_client and take_fault rely
 * on run holding mutex_. Allocations are plain pointers, freed by run on expiry and by stop.
 */
#include "sim/stun/turn_sim.h"

#include "sim/stun/stun_codec.h"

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
using namespace stun;

struct TurnSim::Allocation {
    sockaddr_in client{};
    int relay = -1;
    sockaddr_in relayed{};
    // Checked by run at the top of each round; owned allocations hold the maximum, so they stay
    // until stop.
    std::chrono::steady_clock::time_point expires;
    // Neither permissions nor channels time out by themselves; they last as long as the
    // allocation.
    std::vector<std::string> permissions;            // peer IPs
    std::map<std::uint16_t, sockaddr_in> channels;   // number -> peer
    // Owned allocations (no TURN client behind them).
    bool owned = false;
    // This socket faces the target and relay faces the peer; what comes in on one leaves through
    // the other.
    int forward = -1;
    sockaddr_in forwarding{};
    sockaddr_in target{};
    sockaddr_in other{};  // port 0: none
    sockaddr_in owned_peer{};

    // Compares addresses only, so the peer's port does not matter. The entries are text and have
    // to be in the dotted form that ip_text gives.
    bool permitted(const sockaddr_in& peer) const {
        return std::find(permissions.begin(), permissions.end(), ip_text(peer)) != permissions.end();
    }
};

TurnSim::~TurnSim() { stop(); }

bool TurnSim::start(const TurnSimOptions& options) {
    // Also frees the owned allocations, so add_owned_allocation has to come after start.
    stop();
    options_ = options;
    sockaddr_in bound{};
    socket_ = open_udp(options.bind_address, bound);
    if (socket_ < 0) return false;
    port_ = ntohs(bound.sin_port);
    // Asks the kernel to attach its receive time to each client datagram; run reads it from the
    // control data.
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    std::random_device rd;
    // Drawn anew on each start, so a client that kept a nonce from an earlier run is told it is
    // stale.
    nonce_ = "n" + std::to_string(rd()) + "x" + std::to_string(rd());
    {
        std::lock_guard lock(mutex_);
        // Cleared here and not in stop, so the records can still be read after the simulator has
        // stopped.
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
    // Joined before the lock is taken: run locks mutex_ in each round, so waiting for it with the
    // lock held could hang. After the join the thread no longer uses the sockets and pointers
    // freed below.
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

// Queued faults go first, one per request, then the standing one. The caller takes the fault
// before authentication, so a request that ends in a 401 challenge uses up a queued fault as well.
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

// Counts arrivals, so a retransmission adds one each time, and so does a request that a Silent
// fault left unanswered.
std::size_t TurnSim::request_count(std::uint16_t method) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [method](const TurnDatagramRecord& r) {
        return r.direction == TurnDirection::FromClient && r.stun && r.method == method && r.message_class == 0;
    }));
}

std::size_t TurnSim::transaction_count(std::uint16_t method) const {
    std::lock_guard lock(mutex_);
    // Holds the 12 id bytes at 8 to 19, so a request sent three times under one id counts once.
    std::set<std::vector<std::uint8_t>> ids;
    for (const TurnDatagramRecord& r : records_) {
        if (r.direction != TurnDirection::FromClient || !r.stun || r.method != method || r.message_class != 0) continue;
        if (r.bytes.size() >= 20) ids.emplace(r.bytes.begin() + 8, r.bytes.begin() + 20);
    }
    return ids.size();
}

// Owned allocations are not counted, and an expired one stays in the count until run next clears
// up.
std::size_t TurnSim::allocation_count() const {
    std::lock_guard lock(mutex_);
    return allocations_.size();
}

std::uint16_t TurnSim::last_relayed_port() const {
    std::lock_guard lock(mutex_);
    // newest_ turns null when its allocation expires and does not fall back to an older one, so
    // the result is then 0.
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

// Permitted peer datagrams come in on the relay socket and leave the forwarding socket for the
// target; whatever reaches the forwarding socket leaves the relay for owned_peer. The result holds
// both ports, the relay's first.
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
    // Locked only once the object is complete. From here the simulator owns it, and run picks up
    // its sockets when it next builds the poll set.
    std::lock_guard lock(mutex_);
    owned_.push_back(a);
    return {ntohs(a->relayed.sin_port), ntohs(a->forwarding.sin_port)};
}

// Redirects outgoing traffic only. The permission list stays as it was, so a new address has to be
// in it already for its datagrams to get through.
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
    // Only the client side is parsed; a STUN message passing to or from a peer is not marked as
    // one. ChannelData fails read_message and is not marked either.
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

// Sends the bytes unframed and unrecorded to the client of the newest allocation. The address is
// copied under the lock, as run may free the allocation right after. False when there is no
// allocation or the send fails.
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
    // Large enough for the biggest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_) {
        std::vector<pollfd> fds;
        // Runs parallel to fds: owners[i] tells whose socket fds[i] is, with a null pointer for
        // the client socket. Both are rebuilt each round because allocations come and go.
        std::vector<std::pair<Allocation*, bool>> owners;  // (allocation, is forwarding socket)
        {
            std::lock_guard lock(mutex_);
            fds.push_back({socket_, POLLIN, 0});
            owners.push_back({nullptr, false});
            const auto now = std::chrono::steady_clock::now();
            // The only place that frees client allocations while the thread runs. It comes before
            // their sockets are listed, so a closed one does not get into the poll set.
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
        // The lock is free during the wait, so tests can call in. The 20 ms limit also bounds how
        // long an idle loop takes to notice stop_, an expiry or a newly added allocation.
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // Drains a burst, but after 64 datagrams the other sockets get their turn. An empty
            // queue makes recvmsg fail, which ends the loop early.
            for (int reads = 0; reads < 64; ++reads) {
                sockaddr_in from{};
                iovec iov{buffer.data(), buffer.size()};
                // The CMSG macros read cmsghdr structures in place, so the buffer needs their
                // alignment.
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
                // Stands in when no kernel timestamp came along, as on the relay sockets, where
                // the option is not set.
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
                    // Needs no check like the one below: owned allocations are freed only in stop,
                    // after this thread has ended.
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
    // Recorded before the permission check, so datagrams that are then dropped show up too.
    record(TurnDirection::FromPeer, data, length, endpoint(from));
    if (!a.permitted(from)) return;
    if (a.owned) {
        // The length test comes first and keeps memcmp within the data. When other is set, a
        // 12-byte frame with one of these tags still goes to the target, while the rest goes to
        // other.
        const bool probe_frame = length == 12 && (std::memcmp(data, "TWP1", 4) == 0 || std::memcmp(data, "TWK1", 4) == 0 ||
                                                  std::memcmp(data, "TWP2", 4) == 0);
        const sockaddr_in& to = a.other.sin_port != 0 && !probe_frame ? a.other : a.target;
        ::sendto(a.forward, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return;
    }
    // A channel has to match in address and port, unlike a permission. A permitted peer without a
    // channel falls through to a Data indication.
    for (const auto& [number, peer] : a.channels) {
        if (peer.sin_addr.s_addr == from.sin_addr.s_addr && peer.sin_port == from.sin_port) {
            // 5 bytes of data make a frame of 4 + 8 = 12 bytes, while its length field says 5.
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
    // Relies on record having just appended its entry, so nothing may be recorded in between.
    records_.back().kernel_at = kernel_at;
    // Address and port together identify a client; the same host on another port has no allocation
    // yet.
    const auto found = allocations_.find(endpoint(from));
    Allocation* alloc = found == allocations_.end() ? nullptr : found->second;

    // The top bits 01 set ChannelData apart from STUN, which starts with 00, and they cover the
    // channel numbers 0x4000 to 0x7FFF.
    if (length >= 4 && (data[0] & 0xC0) == 0x40) {  // ChannelData
        if (alloc == nullptr) return;
        const std::uint16_t number = be16(data);
        const std::size_t n = be16(data + 2);
        const auto ch = alloc->channels.find(number);
        // Bytes beyond 4 + n are padding and are not passed on. There is no permission test,
        // because ChannelBind adds the permission and nothing takes it away.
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
        // An indication gets no answer, so a missing allocation, attribute or permission ends in a
        // silent drop.
        if (alloc == nullptr || d == nullptr || !decode_xor_v4(m, m.get(kAttrXorPeer), peer) || !alloc->permitted(peer)) return;
        record(TurnDirection::ToPeer, m.base + d->offset, d->length, endpoint(peer));
        ::sendto(alloc->relay, m.base + d->offset, d->length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer),
                 sizeof peer);
        return;
    }
    if (m.cls != 0) return;
    const TurnFault fault = take_fault(m.method);
    // The request is in the records by now, but it changes no allocation.
    if (fault.kind == TurnFaultKind::Silent) return;

    // Error replies carry no MESSAGE-INTEGRITY. With challenge set they bring the realm and the
    // nonce that the client needs for its next try.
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
    // Applies to Binding as well as to the TURN methods. The nonce is checked before the MAC, so a
    // stale nonce is answered with 438 even if the MAC is wrong too.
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
            // One nonce serves all clients, so a change makes it stale for each of them. n5x7
            // becomes n1-n5x7 and then n2-n1-n5x7; past 100 characters only the n and the counter
            // remain.
            nonce_ = "n" + std::to_string(++nonce_counter_) + "-" + nonce_;
            if (nonce_.size() > 100) nonce_ = "n" + std::to_string(nonce_counter_);
            reply_error(438, "Stale Nonce", true);
            return;
        }
        // ForgedIntegrity skips the check and leaves key empty; the reply then gets zeros where
        // the MAC would be.
        if (fault.kind != TurnFaultKind::ForgedIntegrity) {
            key = md5_key(user, m.text(m.get(kAttrRealm)), u->second);
            if (key.empty()) {
                reply_error(500, "Server Error", false);
                return;
            }
            if (!integrity_ok(m, mi, key)) {
                reply_error(401, "Unauthorized", true);
                return;
            }
        }
    }

    // Comes after authentication, so a client with wrong credentials sees 401 and not the scripted
    // code.
    if (fault.kind == TurnFaultKind::Error) {
        reply_error(fault.code, "Scripted failure", false);
        return;
    }
    // Three decoys go out first, and processing then goes on to the real reply. Two carry a
    // foreign id and one the right id under another method, so a client has to compare both.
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
            // 4 bytes of header plus the 13-byte text padded to 16.
            std::vector<std::uint8_t> frame(20, 0);
            frame[0] = static_cast<std::uint8_t>(number >> 8);
            frame[1] = static_cast<std::uint8_t>(number);
            frame[3] = 13;
            const char second[] = "unsolicited-2";
            std::memcpy(frame.data() + 4, second, 13);
            send_to_client(frame, &from, from_len);
        }
    }

    // The cases below add their attributes; lifetime and integrity follow after the switch, since
    // the MAC has to cover the rest. Paths that call reply_error return without sending this one.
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
        // With a max_lifetime of 3600, a request for 0 becomes 1, 7200 becomes 3600, and a missing
        // attribute counts as 600. Unlike in Refresh, 0 does not mean release.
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
        // From here allocations_ owns the object; the failing path above has to delete it itself.
        allocations_[endpoint(from)] = a;
        newest_ = a;
        if (fault.kind == TurnFaultKind::MappedAddressOnly) {
            // Puts the relayed address into plain MAPPED-ADDRESS and leaves both XOR attributes
            // out, although the allocation is made all the same.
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
            // Not freed here, because run still holds the pointer in owners for this round. Its
            // next round finds the allocation expired and frees it.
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
        // One request may name several peers. Those that do not decode as IPv4 are skipped, and
        // the request fails only if none is left.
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
            // Rejects a number bound to another peer and a peer bound to another number. With
            // 0x4000 bound to A, asking for 0x4000 with B or 0x4001 with A gives 400, while 0x4000
            // with A passes as a renewal.
            if ((n == number) != same_peer) {
                reply_error(400, "Bad Request", false);
                return;
            }
        }
        alloc->channels[number] = peer;
        // Lets the peer's data through on_relay_datagram without a CreatePermission request.
        if (!alloc->permitted(peer)) alloc->permissions.push_back(ip_text(peer));
        break;
    }
    default:
        reply_error(400, "Bad Request", false);
        return;
    }
    // These two faults change only what the reply says; the allocation keeps the expiry set above.
    if (add_lifetime) {
        if (fault.kind == TurnFaultKind::LifetimeZero) {
            ok.attr_u32(kAttrLifetime, 0);
        } else if (fault.kind != TurnFaultKind::LifetimeAbsent) {
            ok.attr_u32(kAttrLifetime, lifetime);
        }
    }
    if (fault.kind == TurnFaultKind::ForgedIntegrity && options_.require_auth) {
        ok.zero_integrity();
    } else if (!key.empty() && fault.kind != TurnFaultKind::NoIntegrity) {
        // Spoils this request's own copy of the key, which gives a MAC of the right form that does
        // not verify.
        if (fault.kind == TurnFaultKind::WrongIntegrity) key[0] ^= 0x55;
        if (!ok.integrity(key)) {
            reply_error(500, "Server Error", false);
            return;
        }
    }
    send_to_client(ok.done(), &from, from_len);
}

}  // namespace tw::sim
