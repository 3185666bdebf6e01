#pragma once
// Where the agent can be reached, as the service publishes it during the
// session: one endpoint per slot with a change count, and the feed the
// late-candidate reader fills (the agent's direct candidate and the address
// the TURN worker should reach it at).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "transport/nat_profile.h"

namespace tw {

struct CandidateSlot {
    mutable std::mutex mutex;
    std::string address;
    std::uint16_t port = 0;
    NatProfile profile{};
    std::uint64_t generation = 0;  // changes since the slot was set

    // Stores all three and starts the change count again.
    void set(const std::string& address, std::uint16_t port, const NatProfile& profile);
    // Stores a new endpoint or a better profile and counts the change; a
    // repeat (or a repeat that would forget a known profile) changes nothing.
    // True when it stored.
    bool offer(const std::string& address, std::uint16_t port, const NatProfile& profile);
    // A consistent copy; returns the generation.
    std::uint64_t snapshot(std::string& address, std::uint16_t& port, NatProfile* profile = nullptr) const;
};

struct CandidateFeed {
    std::atomic<bool> stop{false};
    std::mutex mutex;                // only for the reader's timed waits
    std::condition_variable wake;
    CandidateSlot direct;            // the agent's direct candidate with its NAT profile
    CandidateSlot relay_peer;        // its relayed candidate when listed, else its direct address
};

}  // namespace tw
