#pragma once
// The "client_punch" control message a media pipeline sends once its socket
// knows its public mapping, with the NAT profile measured for it.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "transport/nat_profile.h"

namespace tw {

// Null when the kind is unknown or the base port is 0; otherwise "kind",
// "base", "delta" (1 for 0), "min" and "max" (only when not 0) and "conf".
nlohmann::json nat_profile_json(const NatProfile& profile);

// Compact JSON, keys in byte order, without a line feed. `nat` is left out when null.
std::string client_punch_message(const std::string& ip, std::uint16_t video_port, std::uint16_t audio_port,
                                 const nlohmann::json& nat);

}  // namespace tw
