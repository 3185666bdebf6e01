// The data path of TurnClient: permissions, channel bindings, sending through
// the relay and handing out what the relay forwarded.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "connectivity/turn_client.h"
#include "connectivity/turn_log.h"

namespace tw {

// Asks the server to let this peer's traffic through and notes when that lapses. It does not look
// for a live permission first, so each call with a valid peer costs a transaction; send() checks
// permissions_ before calling it.
bool TurnClient::create_permission(const std::string& peer_ip, std::string& error) {
    if (!active_ || socket_ == INVALID_SOCKET) {
        error = "TURN: allocation is not active";
        return false;
    }
    // The normalized text is the map key, so that different spellings of one address share an
    // entry.
    std::string ip;
    if (!normalize_ip(peer_ip, ip)) {
        error = "TURN: invalid peer IP '" + peer_ip + "'";
        return false;
    }
    StunMessage response;
    if (!request(
            kStunMethodCreatePermission,
            [&ip](std::vector<std::uint8_t>& m, const StunTransactionId& id) {
                std::vector<std::uint8_t> value;
                // The encoding takes the transaction id, so the attribute is built inside the
                // callback, where the id is known. The port is 0 because a permission covers an IP
                // address, whatever the port.
                return stun_encode_xor_address(ip, 0, id, value) &&
                       stun_put_attribute(m, kStunAttrXorPeerAddress, value.data(), value.size());
            },
            response, error)) {
        return false;
    }
    // Reached only after a success answer; a refused request leaves an earlier entry as it was.
    permissions_[ip] = now() + kPermissionLifetime;
    turn_log(kTurnLogDebug, "TURN: permission granted for peer %s", ip.c_str());
    return true;
}

// Binds a channel number to one peer address and port, reusing a live binding without any traffic.
// The number is chosen first, but the maps record it only once the server has accepted it.
bool TurnClient::bind_channel(const std::string& peer_ip, std::uint16_t peer_port, std::string& error) {
    if (!active_ || socket_ == INVALID_SOCKET) {
        error = "TURN: allocation is not active";
        return false;
    }
    std::string ip;
    if (!normalize_ip(peer_ip, ip)) {
        error = "TURN: invalid peer IP '" + peer_ip + "'";
        return false;
    }
    const std::string key = peer_key(ip, peer_port);
    std::uint16_t number = 0;
    bool found = false;
    if (const auto it = channels_.find(key); it != channels_.end()) {
        // An early return extends neither the channel nor the permission.
        if (it->second.valid_until > now()) return true;
        // The server still holds the lapsed binding (its lifetime is longer than
        // ours) and refuses the peer under any other number, so it is refreshed
        // under the same one.
        number = it->second.number;
        found = true;
        channel_peers_.erase(it->second.number);
        channels_.erase(it);
    }
    // There are 16384 numbers from 0x4000 to 0x7FFF, so this many tries looks at each of them once
    // before giving up.
    for (int tries = 0; !found && tries < 16384; ++tries) {
        const std::uint16_t taken = next_channel_;
        next_channel_ = static_cast<std::uint16_t>(next_channel_ + 1);
        // Keeps the low 14 bits and sets bit 14, so the running counter may wrap freely: 0x7FFF
        // stays 0x7FFF, and the next value, 0x8000, becomes 0x4000.
        const std::uint16_t candidate = static_cast<std::uint16_t>((taken & 0x3FFF) | 0x4000);
        if (channel_peers_.count(candidate) == 0) {
            number = candidate;
            found = true;
            break;
        }
    }
    if (!found) {
        error = "TURN: no free channel number";
        return false;
    }
    StunMessage response;
    if (!request(
            kStunMethodChannelBind,
            [&ip, peer_port, number](std::vector<std::uint8_t>& m, const StunTransactionId& id) {
                // The number goes in network byte order, followed by two reserved zero bytes:
                // 0x4001 becomes 40 01 00 00.
                const std::uint8_t channel[4] = {static_cast<std::uint8_t>(number >> 8),
                                                 static_cast<std::uint8_t>(number), 0, 0};
                std::vector<std::uint8_t> value;
                return stun_put_attribute(m, kStunAttrChannelNumber, channel, 4) &&
                       stun_encode_xor_address(ip, peer_port, id, value) &&
                       stun_put_attribute(m, kStunAttrXorPeerAddress, value.data(), value.size());
            },
            response, error)) {
        return false;
    }
    const auto t = now();
    // channels_ finds the number by peer and channel_peers_ the peer by number, so the two must
    // change together. A channel bind also installs a permission for the IP on the server, hence
    // the third entry, which spares send() a CreatePermission.
    channels_[key] = ChannelBinding{number, ip, peer_port, t + kChannelLifetime};
    channel_peers_[number] = key;
    permissions_[ip] = t + kPermissionLifetime;
    turn_log(kTurnLogDebug, "TURN: channel 0x%04x bound to %s:%u", number, ip.c_str(), peer_port);
    return true;
}

// Expects an IP that is already normalized: bind_channel() stores its entry under the normalized
// form, and the lookup after it would miss any other spelling.
bool TurnClient::ensure_channel(const std::string& canonical_ip, std::uint16_t port, std::uint16_t& number,
                                std::string& error) {
    const std::string key = peer_key(canonical_ip, port);
    if (const auto it = channels_.find(key); it != channels_.end() && it->second.valid_until > now()) {
        number = it->second.number;
        return true;
    }
    if (!bind_channel(canonical_ip, port, error)) return false;
    const auto it = channels_.find(key);
    if (it == channels_.end()) {
        error = "TURN: channel binding disappeared";
        return false;
    }
    number = it->second.number;
    return true;
}

// Sends one payload as ChannelData if a channel can be had, otherwise as a Send indication. It may
// first block on a permission and a bind transaction. True means the datagram was handed to the
// socket, not that the peer got it.
bool TurnClient::send(const std::string& peer_ip, std::uint16_t peer_port, const void* data, std::size_t size) {
    if (!active_ || socket_ == INVALID_SOCKET) {
        turn_log(kTurnLogWarn, "TURN: send before allocate()");
        return false;
    }
    if (data == nullptr && size != 0) return false;
    // The ChannelData length field has 16 bits, so 65535 is the largest size it can express.
    if (size >= 65536) {
        turn_log(kTurnLogWarn, "TURN: payload too large (%llu bytes)", static_cast<unsigned long long>(size));
        return false;
    }
    std::string ip;
    if (!normalize_ip(peer_ip, ip)) {
        turn_log(kTurnLogWarn, "TURN: send: invalid peer IP '%s'", peer_ip.c_str());
        return false;
    }
    std::string error;
    // Checked apart from the channel because a permission lapses sooner than a binding, so a peer
    // with a live channel may still need a new one.
    if (const auto it = permissions_.find(ip); it == permissions_.end() || it->second <= now()) {
        if (!create_permission(ip, error)) {
            turn_log(kTurnLogWarn, "TURN: send: %s", error.c_str());
            return false;
        }
    }
    if (config_.channel_binding) {
        std::uint16_t number = 0;
        if (ensure_channel(ip, peer_port, number, error)) {
            // Header plus payload, rounded up to a multiple of 4: 5 bytes give (4 + 5 + 3) & ~3 =
            // 12, and an empty payload gives 4. The header carries the unpadded size, so the
            // receiver can tell the zero padding from data.
            std::vector<std::uint8_t> frame((4 + size + 3) & ~std::size_t{3}, 0);
            frame[0] = static_cast<std::uint8_t>(number >> 8);
            frame[1] = static_cast<std::uint8_t>(number);
            frame[2] = static_cast<std::uint8_t>(size >> 8);
            frame[3] = static_cast<std::uint8_t>(size);
            // memcpy must not be given a null pointer even for zero bytes, and an empty payload
            // may come with one.
            if (size > 0) std::memcpy(frame.data() + 4, data, size);
            std::string send_error;
            if (send_datagram(frame.data(), frame.size(), send_error)) return true;
            turn_log(kTurnLogWarn, "TURN: ChannelData send failed (%s); trying Send indication", send_error.c_str());
        } else if (!fallback_warned_) {
            turn_log(kTurnLogWarn, "TURN: channel bind failed (%s) \u2014 using Send indications", error.c_str());
            fallback_warned_ = true;
        }
    }
    StunTransactionId id{};
    if (!stun_new_transaction_id(id, error)) {
        turn_log(kTurnLogWarn, "%s", error.c_str());
        return false;
    }
    std::vector<std::uint8_t> message;
    std::vector<std::uint8_t> peer;
    stun_begin(message, stun_message_type(kStunMethodSend, kStunClassIndication), id);
    stun_encode_xor_address(ip, peer_port, id, peer);
    stun_put_attribute(message, kStunAttrXorPeerAddress, peer.data(), peer.size());
    const std::size_t padded = (size + 3) & ~std::size_t{3};
    // The STUN length field is 16 bits and leaves out the header. With an IPv4 peer the address
    // attribute takes 12 bytes, so 65535 bytes of data would need 12 + 4 + 65536 = 65552 and are
    // refused.
    if (message.size() - kStunHeaderSize + 4 + padded > 65535) {
        turn_log(kTurnLogWarn, "TURN: cannot encode Send indication (%llu bytes)", static_cast<unsigned long long>(size));
        return false;
    }
    stun_put_attribute(message, kStunAttrData, data, size);
    stun_finish_length(message);
    if (!send_datagram(message.data(), message.size(), error)) {
        turn_log(kTurnLogWarn, "TURN: Send indication failed: %s", error.c_str());
        return false;
    }
    return true;
}

// Returns the oldest relayed datagram, waiting about 10 ms at most. An empty result is ambiguous,
// since peers may send empty payloads: callers must look at peer_ip, which stays empty when
// nothing arrived.
std::vector<std::uint8_t> TurnClient::receive(std::string& peer_ip, std::uint16_t& peer_port) {
    peer_ip.clear();
    peer_port = 0;
    if (socket_ == INVALID_SOCKET) return {};
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // The queue comes before the stop flag and the deadline, so data queued during an earlier
        // transaction is still handed out after a stop.
        if (!receive_queue_.empty()) {
            ReceivedDatagram d = std::move(receive_queue_.front());
            receive_queue_.pop_front();
            peer_ip = std::move(d.peer_ip);
            peer_port = d.peer_port;
            return std::move(d.payload);
        }
        if (stop_requested.load()) return {};
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (elapsed >= 10) return {};
        int slice = static_cast<int>(10 - elapsed);
        if (slice < 1) slice = 1;
        if (slice > 100) slice = 100;
        const int ready = wait_socket(socket_, 1, slice);
        if (ready < 0) {
            turn_log(kTurnLogWarn, "TURN: select failed: %s", socket_error_text(last_socket_error()).c_str());
            return {};
        }
        if (ready == 0) continue;
        // Drains a burst in one go, but at most 64 reads, so a busy socket cannot keep the loop
        // from returning data. MSG_DONTWAIT ends the drain once the socket is empty.
        for (int i = 0; i < 64; ++i) {
            const ssize_t n = ::recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n < 0) {
                const int code = errno;
                if (net::is_interrupted(code)) continue;
                if (net::is_would_block(code) || code == ETIMEDOUT) break;
                turn_log(kTurnLogWarn, "TURN: relay receive error: %s", socket_error_text(pending_or(code)).c_str());
                return {};
            }
            // Nothing is returned from here: the next pass of the outer loop takes whatever this
            // put in the queue, or goes on waiting if there was none.
            sort_datagram(buffer_.data(), static_cast<std::size_t>(n), 0, nullptr, nullptr);
        }
    }
}

}  // namespace tw
