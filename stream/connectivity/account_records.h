#pragma once
// What the account poller gets from the service: the player's active session
// and profile.
#include <cstdint>
#include <string>

namespace tw {

struct ActiveSession {
    bool ok = false;               // the service answered 200 with a session
    std::string id;
    std::string status;
    std::int32_t duration_sec = 0;  // clamped to 0..2147483647
    std::int64_t cost_cents = 0;
    std::string server_hostname;
    std::string error;
};

struct UserProfile {
    bool ok = false;               // the service answered 200 with a profile
    std::int64_t balance_cents = 0;
    std::string display_name;
    std::string email;
    std::string role;              // "client" when the answer has none
    std::string error;
};

}  // namespace tw
