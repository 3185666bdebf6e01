#pragma once
// The session mode's first question to the service: where the agent can be
// reached directly. The agent publishes its candidate (with its NAT profile)
// shortly after the session starts, so the lookup is repeated a few times
// while the answer is not yet usable.
#include <chrono>
#include <cstdint>
#include <functional>

#include "connectivity/candidate_list.h"
#include "session/connection_params.h"

namespace tw {

inline constexpr int kCandidateLookupAttempts = 5;
inline constexpr std::int32_t kCandidateLookupTimeoutMs = 2000;
inline constexpr std::chrono::milliseconds kCandidateLookupPause{200};

// A found candidate is usable unless it is labelled direct and its NAT
// profile has no base port yet (the agent has not finished profiling).
bool candidate_usable(const CandidateList& list);

struct CandidateLookupHooks {
    // Waits between two lookups; tests replace it so they do not sleep.
    std::function<void(std::chrono::milliseconds)> pause;
    // One lookup; by default SaasApi::get_ice_candidates.
    std::function<CandidateList(const ConnectionParams&, std::int32_t timeout_ms)> lookup;
};

// Looks up the agent's candidate with the backend host, account token,
// session id and TLS flag of `params`, at most kCandidateLookupAttempts times,
// kCandidateLookupPause apart, while the answer is not usable; a failed
// repetition never replaces an earlier answer. A found candidate fills the
// candidate fields of `params` and is logged; otherwise the fields stay as they
// are and the reason is logged. Returns whether a candidate was taken.
bool lookup_agent_candidate(ConnectionParams& params, const CandidateLookupHooks& hooks = {});

}  // namespace tw
