#pragma once
// Counters and flags of the session's audio path, read by other threads
// (statistics lines, the statistics display) without a lock.
#include <atomic>
#include <cstdint>

namespace tw {

struct AudioPathCounters {
    std::atomic<bool> running{false};                 // the audio pipeline started
    std::atomic<std::uint32_t> relayed{0};            // the last opened packet came through the relay
    std::atomic<std::uint64_t> datagrams{0};          // every call of the receive path
    std::atomic<std::uint64_t> decrypt_failures{0};
    std::atomic<std::uint64_t> frames_decoded{0};
    std::atomic<std::uint64_t> late{0};               // without parity: packets behind the last one
    std::atomic<std::uint64_t> concealed{0};          // without parity: frames bridged by concealment or FEC
    std::atomic<std::uint64_t> repairs{0};            // parity repair datagrams received
    std::atomic<std::uint64_t> repair_decrypt_failures{0};
};

}  // namespace tw
