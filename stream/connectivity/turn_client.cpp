/*
 * Holds one TURN allocation over a connected UDP socket: it finds the relay, signs in, renews the
 * lease and collects what peers send. allocate() starts from close(), then chooses the server,
 * opens the socket and sends its request; refresh() works only after that has succeeded. request()
 * builds and signs a message and answers credential challenges, transact() sends and repeats it,
 * and sort_datagram() picks out the reply. Peer data that arrives during such a wait goes to
 * receive_queue_ and is not lost. realm_, nonce_ and key_ are shared by these steps, and key_ has
 * to be derived again whenever realm_ changes.
 */
#include "connectivity/turn_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "connectivity/ice_config.h"
#include "connectivity/turn_log.h"

namespace tw {
namespace {

// Larger than any UDP payload, whose length field has 16 bits, so recv() never cuts a datagram
// short.
constexpr std::size_t kReceiveBufferSize = 65536;
// This is a wish: the kernel may grant less, and the setsockopt results are not checked.
constexpr int kSocketBufferBytes = 1048576;
// Bounds one round of reading, so a steady stream of peer data cannot keep transact() from looking
// at its deadline and the stop flag.
constexpr int kMaxReadsPerWake = 64;
constexpr std::size_t kSmallestRequest = 32;

using SteadyClock = std::chrono::steady_clock;

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Each byte is widened before the shift, because a byte of 0x80 or more shifted left by 24 would
// not fit a signed int. The caller must ensure four readable bytes.
std::uint32_t read_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

// Adds a hint to the final error text in request(). 401 and 438 get this far only after two
// challenges have been answered without success.
std::string code_suffix(int code) {
    switch (code) {
    case 401: return " \u2014 unauthorized: check /api/ice credentials";
    case 437: return " \u2014 allocation expired, call allocate() again";
    case 438: return " \u2014 stale nonce (retry budget exhausted)";
    case 486: return " \u2014 relay allocation quota exceeded";
    case 508: return " \u2014 relay insufficient capacity";
    default: return {};
    }
}

// The system's resolver text on one line, at most 1023 characters.
std::string resolver_text(int rc) {
    // For EAI_SYSTEM the real cause is in errno, so it must be read before another call can change
    // it. Line breaks become spaces to keep the error on one line.
    std::string text = rc == EAI_SYSTEM ? socket_error_text(errno) : gai_strerror(rc);
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    if (text.size() > 1023) text.resize(1023);
    return text;
}

}  // namespace

// Converts to binary and back, so different spellings of one address end up equal:
// "2001:DB8:0:0:0:0:0:5" becomes "2001:db8::5". Host names are refused, and canonical is left
// untouched on failure.
bool normalize_ip(const std::string& text, std::string& canonical) {
    char out[65] = {};
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        if (::inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return false;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (::inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return false;
    } else {
        return false;
    }
    canonical = out;
    return true;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its last group apart
// from the port.
std::string host_port_text(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// Compares as plain text, so the address must be in one agreed spelling; otherwise the same peer
// gets two keys. The "|" cannot occur in an address, which keeps the two parts distinct.
std::string peer_key(const std::string& ip, std::uint16_t port) { return ip + "|" + std::to_string(port); }

// The receive buffer is allocated once and reused for each read, so its contents last only until
// the next recv().
TurnClient::TurnClient() : buffer_(kReceiveBufferSize) {}

TurnClient::~TurnClient() { close(); }

// A lifetime of 0 or less counts as 600 seconds, and a shorter positive ttl_sec wins over it. The
// limits are applied last, so a ttl_sec of 10 still asks for 30 seconds, and nothing above one day
// is requested.
std::uint32_t TurnClient::clamp_lifetime(const Config& config) {
    std::int64_t lifetime = config.lifetime_sec > 0 ? config.lifetime_sec : 600;
    if (config.ttl_sec > 0 && config.ttl_sec < lifetime) lifetime = config.ttl_sec;
    if (lifetime < 30) lifetime = 30;
    if (lifetime > 86400) lifetime = 86400;
    return static_cast<std::uint32_t>(lifetime);
}

// One entry per send, giving the wait that follows it. A timeout of 500 with 3 retries gives 500,
// 1000, 2000, 4000. The 10-second cap applies to the doubled values and not to the first, so 30000
// is followed by 10000. With retries at 0 there is still one attempt.
std::vector<int> TurnClient::retransmission_schedule(const Config& config) {
    int timeout = clamp_int(config.timeout_ms, 50, 30000);
    const int attempts = clamp_int(config.retries, 0, 6) + 1;
    std::vector<int> out;
    for (int i = 0; i < attempts; ++i) {
        out.push_back(timeout);
        timeout = std::min(timeout * 2, 10000);
    }
    return out;
}

// Returns the object to its unconnected state and may be called repeatedly. It sends nothing to
// the relay. The configuration and credentials are cleared too, so a new allocate() has to bring
// its own.
void TurnClient::close() {
    if (socket_ != INVALID_SOCKET) {
        ::close(socket_);
        // Resetting the handle keeps a second close() from closing a descriptor number that the
        // system has since given to something else.
        socket_ = INVALID_SOCKET;
    }
    config_ = Config{};
    key_.clear();
    realm_.clear();
    nonce_.clear();
    relayed_ip_.clear();
    relayed_port_ = 0;
    granted_lifetime_sec_ = 0;
    active_ = false;
    next_channel_ = 0x4000;
    permissions_.clear();
    channels_.clear();
    channel_peers_.clear();
    receive_queue_.clear();
    dropped_count_ = 0;
    fallback_warned_ = false;
}

std::string TurnClient::relayed_address() const {
    if (relayed_ip_.empty()) return {};
    return host_port_text(relayed_ip_, relayed_port_);
}

// Chooses the host and port but does no DNS lookup; open_socket() does that. A host already set
// wins, and the urls are then not looked at.
bool TurnClient::resolve_server(std::string& error) {
    if (config_.host.empty()) {
        if (config_.urls.empty()) {
            error = "TURN: config has neither host nor urls";
            return false;
        }
        std::string remembered;
        bool found = false;
        for (const std::string& url : config_.urls) {
            // Each URL is parsed into a copy, so a failed one cannot leave half its settings in
            // config_. Only the host and port are taken over from the first that succeeds.
            Config copy = config_;
            std::string url_error;
            if (parse_turn_url(url, copy, url_error)) {
                config_.host = copy.host;
                config_.port = copy.port;
                found = true;
                break;
            }
            // Errors are kept just for TURN URLs, so a STUN entry in the same list does not hide
            // the useful message. The last such error is the one reported.
            if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) remembered = url_error;
        }
        if (!found) {
            error = remembered.empty() ? "TURN: no usable turn:<host>:<port>?transport=udp in config.urls" : remembered;
            return false;
        }
    }
    // 3478 is the standard TURN port for UDP.
    if (config_.port == 0) config_.port = 3478;
    return true;
}

bool TurnClient::open_socket(std::string& error) {
    if (!winsock_startup()) {
        error = "TURN: Winsock initialisation failed";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(config_.port);
    const int rc = ::getaddrinfo(config_.host.c_str(), service.c_str(), &hints, &result);
    if (rc != 0) {
        error = "TURN: DNS lookup failed for " + config_.host + ": " + resolver_text(rc);
        if (error.size() > 1023) error.resize(1023);
        return false;
    }
    int last_error = 0;
    // Addresses are tried in the resolver's order until one yields a usable socket. Connecting a
    // UDP socket sends nothing, so success here means there is a local route and not that the
    // relay answers.
    for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
        const SOCKET s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            last_error = errno;
            continue;
        }
        int size = kSocketBufferBytes;
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        // The connection fixes the relay as the peer: send() and recv() need no address, and the
        // kernel discards datagrams from other senders.
        if (::connect(s, a->ai_addr, a->ai_addrlen) != 0 || !net::set_non_blocking(s, true)) {
            // errno is saved before close(), which could overwrite it.
            last_error = errno;
            ::close(s);
            continue;
        }
        timeval tv{0, 100000};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        socket_ = s;
        break;
    }
    ::freeaddrinfo(result);
    if (socket_ == INVALID_SOCKET) {
        error = "TURN: cannot open UDP socket to " + host_port_text(config_.host, config_.port) + ": " +
                socket_error_text(last_error);
        return false;
    }
    // The first channel number is spread over 0x4000 to 0x7FFF, the range on_channel_data()
    // accepts. A draw of 0x9234 masks to 0x1234 and starts at 0x5234. If random bytes are not
    // ready, the range starts at its lower end and opening does not fail.
    std::uint16_t draw = 0;
    if (::getrandom(&draw, sizeof draw, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof draw)) {
        next_channel_ = static_cast<std::uint16_t>(0x4000 + (draw & 0x3FFF));
    } else {
        next_channel_ = 0x4000;
    }
    return true;
}

// Reads realm_ and writes key_, so it must run again after each change of realm. The nonce is not
// part of the key.
bool TurnClient::derive_key(std::string& error) {
    if (realm_.empty()) {
        error = "TURN: cannot derive credentials without a realm";
        return false;
    }
    // No key, no sign-in: a key of zeros would sign our requests with a key
    // anyone can compute and let any answer signed with it through.
    if (!turn_long_term_key(config_.username, realm_, config_.password, key_)) {
        error = "TURN: cannot derive the long-term credential key: libcrypto refused MD5";
        return false;
    }
    return true;
}

// On failure the client is left closed. The configuration is taken by value, so the reset in
// close() cannot clear the argument before it is used.
bool TurnClient::allocate(Config config, std::string& error) {
    close();
    // A stop requested for earlier work must not cancel this allocation. close() leaves the flag
    // alone, so it is cleared here.
    stop_requested.store(false);
    config_ = std::move(config);
    // A realm and nonce known beforehand let the first request go out signed, which saves a round
    // trip. If either is missing, the first request is unsigned and the relay's challenge supplies
    // them.
    realm_ = config_.realm;
    nonce_ = config_.nonce;
    // The order matters: the socket needs the host and port that resolve_server() settles, and the
    // later steps are skipped once one fails.
    if (!resolve_server(error) || !open_socket(error) ||
        (!realm_.empty() && !nonce_.empty() && !derive_key(error))) {
        close();
        return false;
    }
    const std::uint32_t lifetime = clamp_lifetime(config_);
    StunMessage response;
    const bool ok = request(
        kStunMethodAllocate,
        [lifetime](std::vector<std::uint8_t>& m, const StunTransactionId&) {
            // 17 is the IP protocol number of UDP; the other three bytes are reserved and zero.
            const std::uint8_t transport[4] = {17, 0, 0, 0};
            stun_put_attribute(m, kStunAttrRequestedTransport, transport, 4);
            stun_put_lifetime(m, lifetime);
            return true;
        },
        response, error);
    if (!ok) {
        close();
        return false;
    }
    std::string ip;
    std::uint16_t port = 0;
    if (const StunAttribute* x = response.find(kStunAttrXorRelayedAddress)) {
        // A relayed address that is present but unreadable ends the attempt. The fallback below is
        // for responses that leave the attribute out.
        if (!stun_decode_xor_address(response.value(*x), x->length, response.transaction_id, ip, port)) {
            error = "TURN: Allocate returned a malformed XOR-RELAYED-ADDRESS";
            close();
            return false;
        }
    } else if (const StunAttribute* m = response.find(kStunAttrMappedAddress); m != nullptr && m->length >= 8) {
        // MAPPED-ADDRESS is not XORed: byte 1 is the family, bytes 2 and 3 the port, and the
        // address starts at byte 4. IPv6 therefore needs 4 + 16 = 20 bytes. If nothing decodes, ip
        // stays empty and the check below fails the call.
        const std::uint8_t* v = response.value(*m);
        char text[65] = {};
        bool decoded = false;
        if (v[1] == 1) {
            decoded = ::inet_ntop(AF_INET, v + 4, text, sizeof text) != nullptr;
        } else if (v[1] == 2 && m->length >= 20) {
            decoded = ::inet_ntop(AF_INET6, v + 4, text, sizeof text) != nullptr;
        }
        if (decoded) {
            ip = text;
            port = static_cast<std::uint16_t>(v[2] << 8 | v[3]);
            turn_log(kTurnLogWarn, "TURN: relay omitted XOR-RELAYED-ADDRESS; using MAPPED-ADDRESS");
        }
    }
    if (ip.empty()) {
        error = "TURN: Allocate response has no usable relayed address";
        close();
        return false;
    }
    relayed_ip_ = ip;
    relayed_port_ = port;
    // The requested lifetime stands unless the relay names another. A granted value of 0 is
    // ignored here, since the relay has just reported success.
    granted_lifetime_sec_ = lifetime;
    if (const StunAttribute* l = response.find(kStunAttrLifetime); l != nullptr && l->length >= 4) {
        const std::uint32_t granted = read_u32(response.value(*l));
        if (granted != 0) granted_lifetime_sec_ = granted;
    }
    permissions_.clear();
    channels_.clear();
    channel_peers_.clear();
    receive_queue_.clear();
    // Set last, after the relayed address is known, because refresh() takes this flag as proof of
    // a complete allocation.
    active_ = true;
    turn_log(kTurnLogInfo, "TURN: relay allocation ready at %s (lifetime %us)", relayed_address().c_str(),
             granted_lifetime_sec_);
    return true;
}

// A failure leaves active_ and the recorded lifetime as they were. The nonce may still have
// changed, since request() can answer a challenge on the way.
bool TurnClient::refresh(std::string& error) {
    if (!active_ || socket_ == INVALID_SOCKET) {
        error = "TURN: allocation is not active";
        return false;
    }
    const std::uint32_t lifetime = clamp_lifetime(config_);
    StunMessage response;
    if (!request(
            kStunMethodRefresh,
            [lifetime](std::vector<std::uint8_t>& m, const StunTransactionId&) {
                stun_put_lifetime(m, lifetime);
                return true;
            },
            response, error)) {
        return false;
    }
    granted_lifetime_sec_ = lifetime;
    if (const StunAttribute* l = response.find(kStunAttrLifetime); l != nullptr && l->length >= 4) {
        granted_lifetime_sec_ = read_u32(response.value(*l));
    }
    turn_log(kTurnLogDebug, "TURN: allocation refreshed (lifetime %us)", granted_lifetime_sec_);
    return true;
}

// Takes realm and nonce from a 401 or 438 so that request() can sign its next message. A challenge
// without REALM keeps the realm already known, but a nonce is required, because the old one, if
// there was one, has just been turned down.
bool TurnClient::accept_challenge(const StunMessage& response, std::string& error) {
    if (const StunAttribute* r = response.find(kStunAttrRealm)) {
        realm_.assign(reinterpret_cast<const char*>(response.value(*r)), r->length);
    }
    if (realm_.empty()) {
        error = "TURN: relay challenge carries no REALM";
        return false;
    }
    const StunAttribute* n = response.find(kStunAttrNonce);
    if (n == nullptr || n->length == 0) {
        error = "TURN: relay challenge carries no NONCE";
        return false;
    }
    nonce_.assign(reinterpret_cast<const char*>(response.value(*n)), n->length);
    // The key is derived on each challenge, as the relay may have named a different realm.
    if (!derive_key(error)) return false;
    turn_log(kTurnLogDebug, "TURN: credential challenge accepted (realm=%s, nonce=%llu bytes)", realm_.c_str(),
             static_cast<unsigned long long>(nonce_.size()));
    return true;
}

// Each pass of the loop builds a complete new message. Up to two challenges are answered, for
// example a 401 and then a 438, so one call sends at most three different messages, each with its
// own retransmission schedule.
bool TurnClient::request(std::uint16_t method, const AttributeWriter& attributes, StunMessage& response,
                         std::string& error) {
    int challenges = 0;
    for (;;) {
        // A new id per pass keeps the relay from taking the re-signed message for a repeat of the
        // rejected one, and keeps late replies to the old one from matching.
        StunTransactionId id{};
        if (!stun_new_transaction_id(id, error)) return false;
        std::vector<std::uint8_t> message;
        stun_begin(message, stun_message_type(method, kStunClassRequest), id);
        if (!config_.software.empty() &&
            !stun_put_attribute(message, kStunAttrSoftware, config_.software.data(), config_.software.size())) {
            error = "TURN: SOFTWARE attribute is too long";
            return false;
        }
        // The writer also gets the id, which is needed to encode XOR addresses. An empty writer
        // means the method has no attributes of its own.
        if (attributes && !attributes(message, id)) {
            error = "TURN: request exceeds STUN size limits";
            return false;
        }
        bool authenticated = false;
        if (!realm_.empty() && !nonce_.empty()) {
            if (key_.empty() && !derive_key(error)) return false;
            if (!stun_put_attribute(message, kStunAttrUsername, config_.username.data(), config_.username.size()) ||
                !stun_put_attribute(message, kStunAttrRealm, realm_.data(), realm_.size()) ||
                !stun_put_attribute(message, kStunAttrNonce, nonce_.data(), nonce_.size())) {
                error = "TURN: credentials too long for a STUN attribute";
                return false;
            }
            // Must follow all other attributes, since the HMAC covers just what stands before it.
            if (!stun_append_integrity(message, key_)) {
                error = "TURN: failed to append MESSAGE-INTEGRITY";
                return false;
            }
            authenticated = true;
        }
        // The length field has 16 bits and counts the bytes after the header, in multiples of 4.
        // Unsigned messages skip stun_append_integrity, so the limit is checked here for both
        // kinds.
        const std::size_t body = message.size() - kStunHeaderSize;
        if (body > 65535 || body % 4 != 0) {
            error = "TURN: request exceeds STUN size limits";
            return false;
        }
        stun_finish_length(message);
        if (!transact(message, method, id, response, error)) return false;

        if (response.message_class == kStunClassSuccess) {
            // An unsigned request has no key to check its reply against.
            if (!authenticated) return true;
            bool present = false;
            // The reply to a signed request must carry a signature under the same key; a success
            // without one counts as a failure.
            if (stun_check_integrity(response.bytes.data(), response.bytes.size(), key_, present)) return true;
            error = present ? "TURN: success response has an invalid MESSAGE-INTEGRITY"
                            : "TURN: authenticated success response carries no MESSAGE-INTEGRITY";
            return false;
        }
        if (response.message_class == kStunClassError) {
            const int code = response.error_code;
            if ((code == 401 || code == 438) && challenges <= 1) {
                // Without a username and a password a signed retry could not succeed, so the error
                // names the cause straight away.
                if (config_.username.empty() && config_.password.empty()) {
                    error = "TURN: relay requires credentials but /api/ice supplied none";
                    return false;
                }
                if (!accept_challenge(response, error)) return false;
                ++challenges;
                continue;
            }
            error = "TURN: " + stun_method_name(method) + " failed: error " + std::to_string(code);
            if (!response.reason.empty()) error += " (" + response.reason + ")";
            error += code_suffix(code);
            return false;
        }
        error = "TURN: unexpected response class";
        return false;
    }
}

// SO_ERROR holds an error that arrived asynchronously, such as an ICMP refusal, and reading it
// clears it. It is preferred to the given code, which is returned when nothing is pending.
int TurnClient::pending_or(int code) const {
    int pending = 0;
    socklen_t len = sizeof pending;
    if (socket_ != INVALID_SOCKET && ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending != 0) {
        return pending;
    }
    return code;
}

// Sends the same bytes with the same id on each attempt, so a late reply to an earlier copy still
// counts. A failed send ends the call at once and does not use up an attempt.
bool TurnClient::transact(const std::vector<std::uint8_t>& message, std::uint16_t method, const StunTransactionId& id,
                          StunMessage& response, std::string& error) {
    if (message.size() < kSmallestRequest) {
        error = "TURN: malformed request";
        return false;
    }
    const std::vector<int> schedule = retransmission_schedule(config_);
    const int attempts = static_cast<int>(schedule.size());
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (!send_datagram(message.data(), message.size(), error)) return false;
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(schedule[attempt]);
        for (;;) {
            if (stop_requested.load()) {
                error = "TURN: stopped while waiting for " + stun_method_name(method);
                return false;
            }
            const auto now = SteadyClock::now();
            if (now >= deadline) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            // Waiting in slices of at most 100 ms keeps the stop flag responsive. A remainder
            // below one millisecond is rounded down to 0 and raised to 1 again, which avoids a
            // busy loop just before the deadline.
            const int slice = clamp_int(static_cast<int>(left), 1, 100);
            const int ready = socket_ == INVALID_SOCKET ? -1 : wait_socket(socket_, 1, slice);
            if (ready < 0) {
                error = "TURN: select failed: " + socket_error_text(last_socket_error());
                return false;
            }
            if (ready == 0) continue;
            for (int i = 0; i < kMaxReadsPerWake; ++i) {
                const ssize_t n = ::recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
                if (n < 0) {
                    const int code = errno;
                    if (net::is_interrupted(code)) continue;
                    // The socket is drained, so control returns to the wait with the same
                    // deadline.
                    if (net::is_would_block(code) || code == ETIMEDOUT) break;
                    error = "TURN: relay socket error: " + socket_error_text(pending_or(code));
                    return false;
                }
                // False also covers peer data that was queued and datagrams that were dropped, so
                // reading goes on until the reply itself turns up.
                if (sort_datagram(buffer_.data(), static_cast<std::size_t>(n), method, &id, &response)) return true;
            }
        }
        if (attempt + 1 < attempts) {
            turn_log(kTurnLogDebug, "TURN: no reply to %s (attempt %d/%d), retransmitting", stun_method_name(method).c_str(),
                     attempt + 1, attempts);
        }
    }
    error = "TURN: no response from relay " + host_port_text(config_.host, config_.port) + " after " +
            std::to_string(attempts) + " attempts";
    return false;
}

// Handles one datagram and returns true only when it is the awaited reply, which is then moved
// into response. With a null id or response it still queues peer data but matches no reply.
bool TurnClient::sort_datagram(const std::uint8_t* data, std::size_t length, std::uint16_t method,
                               const StunTransactionId* id, StunMessage* response) {
    if (length < 4) return false;
    // The top two bits tell the formats apart: 01 marks ChannelData, whose numbers start at
    // 0x4000, and 00 marks STUN.
    if ((data[0] & 0xC0) == 0x40) {
        on_channel_data(data, length);
        return false;
    }
    // These cheap checks drop foreign datagrams silently, so the log line below is kept for
    // messages that at least look like STUN.
    if (length < kStunHeaderSize || (data[0] & 0xC0) != 0 || read_u32(data + 4) != kStunMagicCookie) return false;
    StunMessage message;
    std::string parse_error;
    if (!stun_parse(data, length, message, parse_error)) {
        turn_log(kTurnLogDebug, "TURN: ignoring malformed STUN datagram: %s", parse_error.c_str());
        return false;
    }
    if (message.method == kStunMethodData && message.message_class == kStunClassIndication) {
        on_data_indication(message);
        return false;
    }
    // Class, method and id must all agree, so a late answer to an earlier transaction is
    // discarded.
    if (id != nullptr && response != nullptr &&
        (message.message_class == kStunClassSuccess || message.message_class == kStunClassError) &&
        message.method == method && message.transaction_id == *id) {
        *response = std::move(message);
        return true;
    }
    return false;
}

// Makes at most two tries, and an interrupted call uses one of them. When the socket buffer is
// full it waits up to 20 ms for room before the second.
bool TurnClient::send_datagram(const std::uint8_t* bytes, std::size_t length, std::string& error) {
    if (socket_ == INVALID_SOCKET) {
        error = "TURN: socket is closed";
        return false;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t n = ::send(socket_, bytes, length, MSG_NOSIGNAL);
        if (n >= 0) {
            if (static_cast<std::size_t>(n) == length) return true;
            error = "TURN: short UDP send";
            return false;
        }
        const int code = errno;
        if (net::is_interrupted(code)) continue;
        if (net::is_would_block(code)) {
            if (wait_socket(socket_, 2, 20) == 1) continue;
            error = "TURN: send would block";
            return false;
        }
        error = "TURN: send failed: " + socket_error_text(code);
        return false;
    }
    error = "TURN: send would block";
    return false;
}

// The layout is a 2-byte channel number, a 2-byte length and then the data. A length of 5 needs at
// least 9 bytes; a datagram of 12 is fine too, and its 3 padding bytes are left out.
void TurnClient::on_channel_data(const std::uint8_t* data, std::size_t length) {
    if (length < 4) return;
    const std::uint16_t number = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::size_t size = static_cast<std::size_t>(data[2] << 8 | data[3]);
    if (number < 0x4000 || number > 0x7FFF || size + 4 > length) return;
    // The lookup takes two steps, from number to peer key and from key to binding, so both maps
    // must be kept in step. Data on an unknown channel is dropped.
    const auto peer = channel_peers_.find(number);
    if (peer == channel_peers_.end()) return;
    const auto binding = channels_.find(peer->second);
    if (binding == channels_.end()) return;
    // The payload is copied because data points into the receive buffer, which the next read
    // overwrites.
    enqueue_received(ReceivedDatagram{std::vector<std::uint8_t>(data + 4, data + 4 + size), binding->second.peer_ip,
                                      binding->second.peer_port});
}

// Needs both the peer address and the data; if either is missing or the address does not decode,
// the datagram is dropped. Empty data is still queued as an empty datagram.
void TurnClient::on_data_indication(const StunMessage& message) {
    const StunAttribute* peer = message.find(kStunAttrXorPeerAddress);
    const StunAttribute* data = message.find(kStunAttrData);
    if (peer == nullptr || data == nullptr) return;
    std::string ip;
    std::uint16_t port = 0;
    if (!stun_decode_xor_address(message.value(*peer), peer->length, message.transaction_id, ip, port)) return;
    const std::uint8_t* v = message.value(*data);
    enqueue_received(ReceivedDatagram{std::vector<std::uint8_t>(v, v + data->length), ip, port});
}

// When the queue is full the oldest entry makes room, so the newest data is kept and the size
// never passes the limit.
void TurnClient::enqueue_received(ReceivedDatagram datagram) {
    if (receive_queue_.size() >= kReceiveQueueLimit) {
        receive_queue_.pop_front();
        ++dropped_count_;
        // Logs the first drop and then one in 256, that is drops 1, 257 and 513, so a long
        // overload does not flood the log.
        if (dropped_count_ % 256 == 1) {
            turn_log(kTurnLogDebug, "TURN: receive queue full, dropped %llu datagram(s)",
                     static_cast<unsigned long long>(dropped_count_));
        }
    }
    receive_queue_.push_back(std::move(datagram));
}

}  // namespace tw
