#pragma once
// Whether a text is a dotted IPv4 literal of a globally routable address.
#include <string_view>

namespace tw {

// Four groups of 1..3 decimal digits (leading zeros allowed, each at most
// 255), not in a private, loopback, link-local, shared, multicast, reserved
// or documentation range.
bool is_public_ipv4(std::string_view text);

}  // namespace tw
