#pragma once
// The agent's network candidates as the service brokers them, reduced to the
// direct candidate (with the agent's NAT mapping profile) and the relay one.
#include <cstdint>
#include <string>

#include "transport/nat_profile.h"

namespace tw {

struct CandidateList {
    bool found = false;          // a direct candidate of the agent was found
    std::string direct_ip;       // as the service gave it, not resolved
    std::int32_t direct_port = 0;  // 1..65535 when found
    bool typed = false;          // it carried a direct kind ("srflx", "host", "prflx", "direct")
    NatProfile nat{};            // the default profile when none or an unusable one came
    std::string relay_ip;        // empty when none
    std::int32_t relay_port = 0;
    std::string error;           // why no direct candidate was found
};

// The answer to publishing our relayed address for the agent.
struct CandidatePostResult {
    bool ok = false;             // status 200 to 299
    bool delivered = false;      // the service could hand it to the agent
    std::int32_t http_status = 0;
    std::string error;
};

}  // namespace tw
