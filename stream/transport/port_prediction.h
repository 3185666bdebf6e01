#pragma once
// Which public ports of the agent to probe when its NAT maps ports per
// destination.
#include <cstdint>
#include <vector>

#include "transport/nat_profile.h"

namespace tw {

inline constexpr std::size_t kMaxPredictedPorts = 64;

// The port itself first; for the port-dependent kinds up to 63 guesses
// around it, each clamped into 1025..65534 and listed once.
std::vector<std::uint16_t> predict_ports(std::uint16_t port, const NatProfile& profile);

bool is_port_dependent(std::uint8_t kind);

}  // namespace tw
