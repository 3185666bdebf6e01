#pragma once
// The session's TURN fallback and candidate feed: the short wait for the
// agent's direct candidate after the handshake, the per-session TURN worker
// with its media sink and input queue, the late-candidate reader and the run
// loop's hook that applies late candidates to the direct path and the worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connectivity/candidate_feed.h"
#include "connectivity/turn_relay.h"
#include "transport/decryption.h"

namespace tw {

// What the session's TURN fallback is built with.
struct TurnFallbackSettings {
    // The service the worker asks for a session's TURN configuration and where
    // it publishes the relayed candidate: the service's API of the session's backend.
    std::function<std::shared_ptr<TurnHttp>(const std::string& backend_host, bool tls)> service =
        [](const std::string& backend_host, bool tls) { return std::make_shared<SaasTurnHttp>(backend_host, tls); };
    // The worker's STUN transactions: time-out and retries.
    std::int32_t relay_timeout_ms = 400;
    std::int32_t relay_retries = 1;
    // The late-candidate reader's first wait and later waits (ms).
    int reader_first_wait_ms = 500;
    int reader_wait_ms = 1000;
};

struct LauncherTurn {
    TurnFallbackSettings settings;
    std::unique_ptr<TurnRelay> relay;         // null when none
    std::shared_ptr<CandidateFeed> feed;      // null when none
    std::uint64_t relay_peer_generation = 0;  // last applied (pipeline thread)
    std::uint64_t direct_generation = 0;
    std::atomic<std::uint64_t> relayed_video_datagrams{0};
    // What tells a relayed datagram of the agent from anything else on the relay.
    std::unique_ptr<Decryption> video_check;
    std::unique_ptr<Decryption> audio_check;
};

}  // namespace tw
