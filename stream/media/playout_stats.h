#pragma once
// The player's queue and playout target at one moment.
#include <cstdint>

namespace tw {

struct PlayoutStats {
    std::uint32_t queued_ms = 0;
    std::uint32_t target_ms = 0;
    std::uint32_t cap_ms = 0;  // always target + 10
    bool relayed = false;
};

}  // namespace tw
