#pragma once
// One STUN Binding exchange (RFC 5389) with a relay's responder, timed.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tw::shell {

// How long one probe waits for its answer; the request is sent once.
constexpr std::chrono::milliseconds kRelayProbeTimeout{350};

using StunTransactionId = std::array<std::uint8_t, 12>;

// The 20-byte Binding Request without attributes (RFC 5389 section 6).
std::array<std::uint8_t, 20> binding_request(const StunTransactionId& transaction);

// True for a Binding success response (0x0101) with the magic cookie and this
// transaction id. Its length field and attributes are not looked at: the answer
// only has to prove that the relay heard this request.
bool is_binding_success_for(const std::uint8_t* data, std::size_t length, const StunTransactionId& transaction);

// Whole milliseconds, truncated, and 1 for anything shorter.
std::uint32_t round_trip_ms(std::chrono::nanoseconds elapsed);

// Sends one Binding Request to host:port (brackets around an IPv6 address are
// stripped; only the first resolved address is used) and waits up to 350 ms for
// the matching success response from that IP address (any port). The round trip
// in whole milliseconds (at least 1), or nothing on any failure.
std::optional<std::uint32_t> probe_relay(const std::string& host, std::uint16_t port);

}  // namespace tw::shell
