#pragma once
// The video reassembly's loss counters, copied under its state mutex for the
// statistics lines, in the order the lines print them.
#include <cstdint>

namespace tw {

struct FrameLossStats {
    std::uint64_t lost_reorder = 0;  // given up when the reorder window closed
    std::uint64_t superseded = 0;    // given up because a later frame made them useless
    std::uint64_t idle = 0;          // stale: no packet for too long
    std::uint64_t lifetime = 0;      // stale: first packet too long ago
    std::uint64_t evicted = 0;       // evicted at the pending-state limit
    std::uint64_t key = 0;           // keyframes among the frames given up
    std::uint64_t fec_none = 0;      // given up without any repair symbol
    std::uint64_t fec_short = 0;     // given up with fewer symbols than missing packets
    std::uint64_t fec_enough = 0;    // given up with at least as many symbols as missing packets
    std::uint64_t solves = 0;        // fountain decoding attempts
    std::uint64_t solve_failed = 0;  // failed attempts (decoder creation failures included)
    std::uint64_t stale_data = 0;    // data packets for a frame at or below the high-water id
    std::uint64_t stale_fec = 0;     // repair packets for a frame at or below the high-water id
    // Late packets of a frame in the lost ring, by ms between giving it up and the packet.
    std::uint64_t late_lt25 = 0;
    std::uint64_t late_lt50 = 0;
    std::uint64_t late_lt100 = 0;
    std::uint64_t late_lt250 = 0;
    std::uint64_t late_lt500 = 0;
    std::uint64_t late_ge500 = 0;

    bool operator==(const FrameLossStats&) const = default;
};

}  // namespace tw
