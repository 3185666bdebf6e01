#pragma once
// The STUN Binding exchange of the media sockets (RFC 5389): a 20-byte
// request without attributes, and the IPv4 XOR-MAPPED-ADDRESS of a success
// response.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tw {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;  // RFC 5389 section 6
inline constexpr std::uint16_t kStunBindingRequest = 0x0001;
inline constexpr std::uint16_t kStunBindingSuccess = 0x0101;
inline constexpr std::uint16_t kStunXorMappedAddress = 0x0020;  // RFC 5389 section 15.2
inline constexpr std::size_t kStunHeaderSize = 20;

using StunTransactionId = std::array<std::uint8_t, 12>;

struct StunServer {
    std::string host;  // a name or an IPv4 literal
    std::uint16_t port = 0;
};

// The public endpoint a STUN server saw.
struct StunMapping {
    std::array<std::uint8_t, 4> address{};  // in wire order (a.b.c.d)
    std::uint16_t port = 0;

    std::string address_text() const;
};

// 12 bytes from the system's random device, four per draw, least significant first.
StunTransactionId make_transaction_id();

std::array<std::uint8_t, kStunHeaderSize> build_stun_binding_request(const StunTransactionId& id);

// The first IPv4 XOR-MAPPED-ADDRESS of a Binding success response for this
// transaction; false for anything else (MAPPED-ADDRESS alone, IPv6, another
// transaction, a malformed or truncated message).
bool parse_stun_binding_response(const std::uint8_t* data, std::size_t length, const StunTransactionId& id,
                                 StunMapping& out);

}  // namespace tw
