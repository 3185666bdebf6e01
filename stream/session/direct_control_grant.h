#pragma once
// Whether we offer the direct control link in the "auth" line, and whether the
// agent granted it in "session_ready".
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace tw {

// Capability bit of the direct control link.
inline constexpr std::uint32_t kCapDirectControl = 8;

// 0 when TW_DIRECT_CONTROL is exactly "0", else kCapDirectControl.
std::uint32_t direct_control_caps();

// The link's epoch from a "session_ready" object: 0 (not granted) when the
// switch is off, when "caps" is not a non-negative integer with bit value 8, or
// when "ctl_epoch" is not a non-negative integer; otherwise its low 32 bits.
std::uint32_t direct_control_epoch(const nlohmann::json& reply);

}  // namespace tw
