/*
 * Turns the environment switch into the capability offer and the agent's reply into an epoch,
 * which comes out non-zero only if every check passes. The switch is read anew on each call, so it
 * affects the offer and the grant separately.
 */
#include "session/direct_control_grant.h"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace tw {

namespace {

bool switched_off() {
    const char* value = std::getenv("TW_DIRECT_CONTROL");
    return value != nullptr && std::strcmp(value, "0") == 0;
}

// A JSON integer that is not negative, as its unsigned value.
bool non_negative_integer(const nlohmann::json& reply, const char* key, std::uint64_t& out) {
    const auto it = reply.find(key);
    if (it == reply.end()) return false;
    if (it->is_number_unsigned()) {
        out = it->get<std::uint64_t>();
        return true;
    }
    // Parsed non-negative numbers are stored as unsigned, but a value built in code from a signed
    // integer lands here. A float such as 8.0 matches neither branch and is refused.
    if (it->is_number_integer()) {
        const std::int64_t v = it->get<std::int64_t>();
        if (v < 0) return false;
        out = static_cast<std::uint64_t>(v);
        return true;
    }
    return false;
}

}  // namespace

std::uint32_t direct_control_caps() { return switched_off() ? 0u : kCapDirectControl; }

std::uint32_t direct_control_epoch(const nlohmann::json& reply) {
    if (switched_off() || !reply.is_object()) return 0;
    std::uint64_t caps = 0;
    if (!non_negative_integer(reply, "caps", caps) || (caps & kCapDirectControl) == 0) return 0;
    std::uint64_t epoch = 0;
    if (!non_negative_integer(reply, "ctl_epoch", epoch)) return 0;
    // 0x100000005 gives 5, while 0x100000000 gives 0 and therefore reads as not granted.
    const auto low = static_cast<std::uint32_t>(epoch & 0xFFFFFFFFu);
    if (low != 0) spdlog::info("Launcher: direct control granted (epoch {:08x})", low);
    return low;
}

}  // namespace tw
