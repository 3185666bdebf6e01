/*
 * Builds the JSON texts sent over the control connection and reads two text members out of
 * messages that are already parsed. Each builder fills a fresh object and returns its dump without
 * a line feed, which the sender has to add. The functions share no state, so they can be called in
 * any order.
 */
#include "session/control_messages.h"

#include <nlohmann/json.hpp>

namespace tw {

// nlohmann's default object is an ordered map keyed by std::string, so dump()
// writes members in ascending byte order of their keys and without spaces.

std::string auth_message(const AuthRequest& auth) {
    nlohmann::json j = nlohmann::json::object();
    j["bitrate"] = auth.bitrate_kbps;
    j["caps"] = auth.caps;
    j["codec"] = auth.codec;
    j["fps"] = auth.fps;
    j["height"] = auth.height;
    j["token"] = auth.token;
    j["type"] = "auth";
    j["udp_ip"] = auth.udp_ip;
    j["width"] = auth.width;
    // Escapes quotes and backslashes in the strings, and throws type_error if one is not valid
    // UTF-8.
    return j.dump();
}

std::string request_idr_message() {
    nlohmann::json j = nlohmann::json::object();
    j["type"] = "request_idr";
    return j.dump();
}

std::string set_settings_message(int bitrate_kbps) {
    nlohmann::json j = nlohmann::json::object();
    j["bitrate"] = bitrate_kbps;
    j["type"] = "set_settings";
    return j.dump();
}

std::string ping_message(std::uint64_t ts_us) {
    nlohmann::json j = nlohmann::json::object();
    j["ts"] = ts_us;
    j["type"] = "ping";
    return j.dump();
}

std::string stats_message(float decoded_fps, float jitter_ms, float packet_loss_pct, float rtt_ms) {
    nlohmann::json j = nlohmann::json::object();
    // dump() prints NaN and infinity as null, and widening is exact: 0.1f is written as
    // 0.10000000149011612.
    j["decoded_fps"] = static_cast<double>(decoded_fps);
    j["jitter_ms"] = static_cast<double>(jitter_ms);
    j["packet_loss_pct"] = static_cast<double>(packet_loss_pct);
    j["rtt_ms"] = static_cast<double>(rtt_ms);
    j["type"] = "stats";
    return j.dump();
}

std::string control_message_type(const nlohmann::json& message) {
    return message.value("type", std::string());
}

std::string control_message_error(const nlohmann::json& message) {
    return message.value("error", std::string("unknown"));
}

}  // namespace tw
