/*
 * Turns a measured NAT profile into JSON and puts it, when it is not null, into the client_punch
 * message along with the public address and the two ports.
 */
#include "session/client_punch.h"

namespace tw {

nlohmann::json nat_profile_json(const NatProfile& profile) {
    if (profile.kind == 0 || profile.base == 0) return nullptr;
    nlohmann::json j = nlohmann::json::object();
    j["kind"] = std::string(nat_kind_name(profile.kind));
    j["base"] = static_cast<unsigned>(profile.base);
    // A delta of 0 goes out as 1, so the object never carries a zero step: base 40000 with delta 0
    // gives "delta":1.
    j["delta"] = profile.delta == 0 ? 1 : static_cast<int>(profile.delta);
    if (profile.minimum != 0) j["min"] = static_cast<unsigned>(profile.minimum);
    if (profile.maximum != 0) j["max"] = static_cast<unsigned>(profile.maximum);
    j["conf"] = static_cast<unsigned>(profile.confidence);
    return j;
}

std::string client_punch_message(const std::string& ip, std::uint16_t video_port, std::uint16_t audio_port,
                                 const nlohmann::json& nat) {
    nlohmann::json j = nlohmann::json::object();
    j["type"] = "client_punch";
    j["ip"] = ip;
    j["video_port"] = static_cast<unsigned>(video_port);
    j["audio_port"] = static_cast<unsigned>(audio_port);
    if (!nat.is_null()) j["nat"] = nat;
    return j.dump();
}

}  // namespace tw
