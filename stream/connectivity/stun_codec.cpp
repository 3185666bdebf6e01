/*
 * Builds, parses and authenticates STUN messages in plain byte buffers. A message is started with
 * its header, grows by attributes, and ends either with its length filled in or with an integrity
 * attribute, which sets the length itself. On the way in, parsing checks the framing and records
 * where each attribute lies, while integrity is a separate check on the raw bytes. The key for
 * both integrity functions can come from the long-term credentials. Addresses are masked with the
 * cookie and, for IPv6, the transaction id, so both sides need the same id.
 */
#include "connectivity/stun_codec.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "connectivity/digests.h"

namespace tw {
namespace {

// Kept in wire order, so headers can be compared and addresses masked byte by byte whatever the
// byte order of the host.
constexpr std::uint8_t kCookieBytes[4] = {0x21, 0x12, 0xA4, 0x42};

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void write_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Constant-time comparison: every byte is looked at whatever differs first.
bool equal_in_constant_time(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // namespace

// With duplicates the first one wins. The pointer refers into the message's own list and is valid
// only while that list is unchanged.
const StunAttribute* StunMessage::find(std::uint16_t attr_type) const {
    for (const StunAttribute& a : attributes) {
        if (a.type == attr_type) return &a;
    }
    return nullptr;
}

// The two class bits sit between the method bits, at 0x0100 and 0x0010. Method 1 with class 3
// gives 0x0001 | 0x0100 | 0x0010 = 0x0111. Method bits above the twelfth are dropped.
std::uint16_t stun_message_type(std::uint16_t m, std::uint8_t c) {
    return static_cast<std::uint16_t>(((m & 0x0F80) << 2) | ((m & 0x0070) << 1) | (m & 0x000F) | ((c & 2) << 7) |
                                      ((c & 1) << 4));
}

// Undoes the spreading: 0x0111 gives method 1 again, as the two class bits fall outside all three
// masks.
std::uint16_t stun_type_method(std::uint16_t t) {
    return static_cast<std::uint16_t>(((t >> 2) & 0x0F80) | ((t >> 1) & 0x0070) | (t & 0x000F));
}

// For 0x0111 the shift by 7 yields 2 and the shift by 4 yields 1, together class 3.
std::uint8_t stun_type_class(std::uint16_t t) { return static_cast<std::uint8_t>(((t >> 7) & 2) | ((t >> 4) & 1)); }

// Drops whatever the buffer held. The length field stays 0 until stun_finish_length or
// stun_append_integrity sets it, so one of them must follow the last attribute.
void stun_begin(std::vector<std::uint8_t>& message, std::uint16_t type, const StunTransactionId& id) {
    message.clear();
    message.reserve(256);
    message.resize(kStunHeaderSize);
    write_u16(message.data(), type);
    write_u16(message.data() + 2, 0);
    std::memcpy(message.data() + 4, kCookieBytes, 4);
    std::memcpy(message.data() + 8, id.data(), id.size());
}

void stun_put_u16(std::vector<std::uint8_t>& message, std::uint16_t value) {
    message.push_back(static_cast<std::uint8_t>(value >> 8));
    message.push_back(static_cast<std::uint8_t>(value));
}

// The stored length leaves out the padding: a 5-byte value is recorded as 5 but takes 12 bytes
// with its header. Padding follows the size of the whole message, which works because the 20-byte
// header is itself a multiple of 4. A null value with a length reserves that many zero bytes.
bool stun_put_attribute(std::vector<std::uint8_t>& message, std::uint16_t type, const void* value, std::size_t length) {
    if (length > 65535) return false;
    stun_put_u16(message, type);
    stun_put_u16(message, static_cast<std::uint16_t>(length));
    if (length > 0 && value != nullptr) {
        const auto* p = static_cast<const std::uint8_t*>(value);
        message.insert(message.end(), p, p + length);
    } else if (length > 0) {
        message.insert(message.end(), length, 0);
    }
    while (message.size() % 4 != 0) message.push_back(0);
    return true;
}

void stun_put_lifetime(std::vector<std::uint8_t>& message, std::uint32_t seconds) {
    const std::uint8_t v[4] = {static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
                               static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)};
    stun_put_attribute(message, kStunAttrLifetime, v, 4);
}

void stun_finish_length(std::vector<std::uint8_t>& message) {
    if (message.size() < kStunHeaderSize) return;
    // The field counts only what follows the header, so a 28-byte message carries 8.
    write_u16(message.data() + 2, static_cast<std::uint16_t>(message.size() - kStunHeaderSize));
}

bool stun_new_transaction_id(StunTransactionId& id, std::string& error) {
    std::size_t got = 0;
    // getrandom may be interrupted or deliver fewer bytes than asked, so the loop continues where
    // it stopped. After a false return the id may be partly filled and must not be used.
    while (got < id.size()) {
        const ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "TURN: no usable CSPRNG for a transaction id";
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Tries the text as IPv4 first, then as IPv6; host names are not resolved. Since the value is
// cleared first, it is empty after a false return.
bool stun_encode_xor_address(const std::string& ip, std::uint16_t port, const StunTransactionId& id,
                             std::vector<std::uint8_t>& value) {
    value.clear();
    in_addr v4{};
    in6_addr v6{};
    // The port is masked with the upper half of the cookie: 3478 is 0x0D96, and with 0x2112 it
    // becomes 0x2C84.
    const std::uint16_t xport = static_cast<std::uint16_t>(port ^ (kStunMagicCookie >> 16));
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        value.resize(8);
        value[0] = 0;
        value[1] = 1;
        write_u16(value.data() + 2, xport);
        const auto* a = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
        for (int i = 0; i < 4; ++i) value[4 + i] = static_cast<std::uint8_t>(a[i] ^ kCookieBytes[i]);
        return true;
    }
    if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
        value.resize(20);
        value[0] = 0;
        value[1] = 2;
        write_u16(value.data() + 2, xport);
        std::uint8_t mask[16];
        std::memcpy(mask, kCookieBytes, 4);
        std::memcpy(mask + 4, id.data(), 12);
        for (int i = 0; i < 16; ++i) value[4 + i] = static_cast<std::uint8_t>(v6.s6_addr[i] ^ mask[i]);
        return true;
    }
    return false;
}

// Applying the same mask again restores the address. The port is written before the family is
// known, so only a true return makes it meaningful; ip changes only on success.
bool stun_decode_xor_address(const std::uint8_t* value, std::size_t length, const StunTransactionId& id,
                             std::string& ip, std::uint16_t& port) {
    if (value == nullptr || length < 8) return false;
    port = static_cast<std::uint16_t>(read_u16(value + 2) ^ (kStunMagicCookie >> 16));
    char text[65] = {};
    if (value[1] == 1) {
        in_addr v4{};
        auto* a = reinterpret_cast<std::uint8_t*>(&v4.s_addr);
        for (int i = 0; i < 4; ++i) a[i] = static_cast<std::uint8_t>(value[4 + i] ^ kCookieBytes[i]);
        if (::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) return false;
    } else if (value[1] == 2) {
        // The check above covers the 4 leading bytes and an IPv4 address; the 16 bytes of an IPv6
        // address need 20.
        if (length < 20) return false;
        std::uint8_t mask[16];
        std::memcpy(mask, kCookieBytes, 4);
        std::memcpy(mask + 4, id.data(), 12);
        in6_addr v6{};
        for (int i = 0; i < 16; ++i) v6.s6_addr[i] = static_cast<std::uint8_t>(value[4 + i] ^ mask[i]);
        if (::inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return false;
    } else {
        return false;
    }
    ip = text;
    return true;
}

bool stun_append_integrity(std::vector<std::uint8_t>& message, const std::vector<std::uint8_t>& key) {
    const std::size_t size = message.size();
    if (size < kStunHeaderSize || size % 4 != 0 || size + 4 > 65535) return false;
    const std::uint16_t length_before = read_u16(message.data() + 2);
    // The digest must cover a header that already counts the integrity attribute, 4 bytes of
    // header and 20 of digest. A 28-byte message therefore gets 28 - 20 + 24 = 32, which is size +
    // 4.
    write_u16(message.data() + 2, static_cast<std::uint16_t>(size + 4));
    std::uint8_t mac[20];
    if (!hmac_sha1(key.data(), key.size(), message.data(), size, mac)) {
        // Puts the old length back, so a failed call leaves the message as it was.
        write_u16(message.data() + 2, length_before);
        return false;
    }
    stun_put_u16(message, kStunAttrMessageIntegrity);
    stun_put_u16(message, 20);
    message.insert(message.end(), mac, mac + 20);
    return true;
}

// A false return with present set means the attribute was found but did not verify; with present
// unset, none was reached.
bool stun_check_integrity(const std::uint8_t* bytes, std::size_t length, const std::vector<std::uint8_t>& key,
                          bool& present) {
    present = false;
    if (bytes == nullptr || length < 24) return false;
    const std::size_t declared = read_u16(bytes + 2);
    if (declared % 4 != 0 || kStunHeaderSize + declared > length) return false;
    const std::size_t end = kStunHeaderSize + declared;
    std::size_t offset = kStunHeaderSize;
    while (offset + 4 <= end) {
        const std::uint16_t type = read_u16(bytes + offset);
        const std::size_t value_length = read_u16(bytes + offset + 2);
        // Rounds the value up to a multiple of 4, so a length of 5 advances by 4 + 8 bytes.
        const std::size_t padded_end = offset + 4 + ((value_length + 3) & ~std::size_t{3});
        if (padded_end > end) return false;
        if (type == kStunAttrMessageIntegrity) {
            present = true;
            if (value_length != 20) return false;
            std::vector<std::uint8_t> copy(bytes, bytes + offset);
            // Recreates what the sender hashed: the bytes before the attribute, under a length
            // that ends with it. At offset 28 that is 32, as in stun_append_integrity. Attributes
            // after it are not covered by the digest.
            write_u16(copy.data() + 2, static_cast<std::uint16_t>(offset + 4));
            std::uint8_t mac[20];
            // Without the digest nothing is known about the message: a mismatch.
            if (!hmac_sha1(key.data(), key.size(), copy.data(), copy.size(), mac)) return false;
            return equal_in_constant_time(mac, bytes + offset + 4, 20);
        }
        offset = padded_end;
    }
    return false;
}

// Every failure leaves the message in its default state and sets the error text. Bytes beyond the
// declared length are ignored rather than refused. Integrity is not looked at here.
bool stun_parse(const std::uint8_t* bytes, std::size_t length, StunMessage& message, std::string& error) {
    message = StunMessage{};
    if (bytes == nullptr || length < kStunHeaderSize) {
        error = "STUN: datagram shorter than the 20-byte header";
        return false;
    }
    // In a STUN message the top two bits are zero, which also tells it apart from TURN channel
    // data on the same socket.
    if ((bytes[0] & 0xC0) != 0) {
        error = "STUN: high type bits are not zero";
        return false;
    }
    if (std::memcmp(bytes + 4, kCookieBytes, 4) != 0) {
        error = "STUN: bad magic cookie";
        return false;
    }
    const std::size_t declared = read_u16(bytes + 2);
    if (declared % 4 != 0) {
        error = "STUN: length is not a multiple of 4";
        return false;
    }
    if (length < kStunHeaderSize + declared) {
        error = "STUN: truncated message";
        return false;
    }
    const std::size_t end = kStunHeaderSize + declared;
    // Keeps its own copy, without trailing bytes. Attributes are stored as offsets into it, so the
    // caller's datagram may be reused afterwards.
    message.bytes.assign(bytes, bytes + end);
    std::memcpy(message.transaction_id.data(), bytes + 8, 12);
    message.type = read_u16(bytes);
    message.method = stun_type_method(message.type);
    message.message_class = stun_type_class(message.type);
    std::size_t offset = kStunHeaderSize;
    while (offset < end) {
        // The length is a multiple of 4, so a 4-byte header always fits here.
        const std::uint16_t type = read_u16(bytes + offset);
        const std::uint16_t value_length = read_u16(bytes + offset + 2);
        const std::size_t padded_end = offset + 4 + ((std::size_t{value_length} + 3) & ~std::size_t{3});
        if (padded_end > end) {
            message = StunMessage{};
            error = "STUN: attribute overruns the message";
            return false;
        }
        message.attributes.push_back(StunAttribute{type, value_length, offset + 4});
        offset = padded_end;
    }
    if (message.message_class == kStunClassError) {
        if (const StunAttribute* ec = message.find(kStunAttrErrorCode); ec != nullptr && ec->length >= 4) {
            const std::uint8_t* v = message.value(*ec);
            // The hundreds digit and the rest are sent separately: bytes 4 and 1 give 401.
            message.error_code = (v[2] & 7) * 100 + v[3];
            const std::size_t n = std::min<std::size_t>(ec->length - 4, 120);
            message.reason.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t c = v[4 + i];
                // The reason is the peer's text, so anything but printable ASCII, line breaks
                // included, turns into a question mark.
                message.reason.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?');
            }
        }
    }
    return true;
}

std::string stun_method_name(std::uint16_t method) {
    switch (method) {
    case kStunMethodAllocate: return "Allocate";
    case kStunMethodRefresh: return "Refresh";
    case kStunMethodSend: return "Send";
    case kStunMethodData: return "Data";
    case kStunMethodCreatePermission: return "CreatePermission";
    case kStunMethodChannelBind: return "ChannelBind";
    default: return "request";
    }
}

// Hashes "username:realm:password" with MD5 into the 16-byte key that the integrity functions
// take. On failure the key is emptied, so no zero-filled key is left behind.
bool turn_long_term_key(const std::string& username, const std::string& realm, const std::string& password,
                        std::vector<std::uint8_t>& key) {
    const std::string text = username + ":" + realm + ":" + password;
    key.assign(16, 0);
    if (md5_digest(text.data(), text.size(), key.data())) return true;
    key.clear();
    return false;
}

}  // namespace tw
