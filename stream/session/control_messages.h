#pragma once
// The control connection's line protocol: one compact JSON object per line,
// members in ascending key order, built here and only here.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tw {

// The first line of the control connection.
struct AuthRequest {
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t caps = 0;     // the parameters' flags OR the direct-control bit
    int codec = 0;              // 0 H.264, 1 HEVC, 2 AV1
    std::uint32_t fps = 0;
    std::uint32_t height = 0;
    std::string token;
    std::string udp_ip;         // our media address, may be empty
    std::uint32_t width = 0;
};

// Message texts without their line feed.
std::string auth_message(const AuthRequest& auth);
std::string request_idr_message();
std::string set_settings_message(int bitrate_kbps);
std::string ping_message(std::uint64_t ts_us);
std::string stats_message(float decoded_fps, float jitter_ms, float packet_loss_pct, float rtt_ms);

// The one line written as fixed text, line feed included.
inline constexpr const char* kEndSessionLine = "{\"type\":\"end_session\"}\n";

// The "type" member as text ("" when absent) and the "error" member ("unknown"
// when absent). Both throw the JSON library's type error when the value is not
// an object or the member is not a string; callers catch it.
std::string control_message_type(const nlohmann::json& message);
std::string control_message_error(const nlohmann::json& message);

}  // namespace tw
