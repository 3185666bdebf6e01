/*
 * Builds a Binding request and reads the mapped IPv4 endpoint out of the reply, without touching a
 * socket. The caller draws a transaction id, sends the request made from it and passes each
 * received datagram to the parser with the same id. That id ties a reply to its request, because
 * nothing is remembered between calls. The output mapping is written only when parsing succeeds.
 */
#include "transport/stun_binding.h"

#include <random>

namespace tw {
namespace {
// Network byte order, assembled from single bytes so that p needs no alignment; two bytes must be
// readable.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
}  // namespace

std::string StunMapping::address_text() const {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

StunTransactionId make_transaction_id() {
    thread_local std::random_device rd;
    StunTransactionId id{};
    for (std::size_t i = 0; i < id.size(); i += 4) {
        const std::uint32_t draw = rd();
        for (std::size_t b = 0; b < 4; ++b) id[i + b] = static_cast<std::uint8_t>(draw >> (8 * b));
    }
    return id;
}

std::array<std::uint8_t, kStunHeaderSize> build_stun_binding_request(const StunTransactionId& id) {
    std::array<std::uint8_t, kStunHeaderSize> m{};
    m[0] = kStunBindingRequest >> 8;
    m[1] = kStunBindingRequest & 0xff;
    // bytes 2..3: message length 0 (no attributes)
    m[4] = kStunMagicCookie >> 24;
    m[5] = (kStunMagicCookie >> 16) & 0xff;
    m[6] = (kStunMagicCookie >> 8) & 0xff;
    m[7] = kStunMagicCookie & 0xff;
    for (std::size_t i = 0; i < id.size(); ++i) m[8 + i] = id[i];
    return m;
}

bool parse_stun_binding_response(const std::uint8_t* data, std::size_t length, const StunTransactionId& id,
                                 StunMapping& out) {
    if (data == nullptr || length < kStunHeaderSize) return false;
    if (be32(data + 4) != kStunMagicCookie) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (data[8 + i] != id[i]) return false;
    }
    if (be16(data) != kStunBindingSuccess) return false;

    std::size_t end = kStunHeaderSize + be16(data + 2);
    // A declared length past the datagram is cut to what arrived, so the loop never reads beyond
    // the buffer.
    if (end > length) end = length;
    std::size_t pos = kStunHeaderSize;
    while (pos + 4 <= end) {
        const std::uint16_t type = be16(data + pos);
        const std::size_t len = be16(data + pos + 2);
        const std::size_t value = pos + 4;
        if (value + len > end) break;
        const std::uint8_t* v = data + value;
        // Family 0x01 is IPv4, whose value takes eight bytes: one reserved, the family, two of
        // port and four of address.
        if (type == kStunXorMappedAddress && len >= 8 && v[1] == 0x01) {
            // The port is XORed with the cookie's upper half 0x2112: wire bytes 0x1147 give
            // 0x3055, port 12373.
            out.port = static_cast<std::uint16_t>(be16(v + 2) ^ (kStunMagicCookie >> 16));
            out.address = {static_cast<std::uint8_t>(v[4] ^ 0x21), static_cast<std::uint8_t>(v[5] ^ 0x12),
                           static_cast<std::uint8_t>(v[6] ^ 0xA4), static_cast<std::uint8_t>(v[7] ^ 0x42)};
            return true;
        }
        // Attribute values are padded to a multiple of 4 bytes (RFC 5389 section 15).
        pos = value + ((len + 3) & ~static_cast<std::size_t>(3));
    }
    return false;
}

}  // namespace tw
