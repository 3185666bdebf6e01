#pragma once
// The session's TURN fallback and candidate feed: the short wait for the
// agent's direct candidate after the handshake, the per-session TURN worker
// with its media sink and input queue, the late-candidate reader and the run
// loop's hook that applies late candidates to the direct path and the worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "connectivity/candidate_feed.h"
#include "connectivity/turn_relay.h"
#include "transport/decryption.h"

namespace tw {

struct LauncherTurn {
    std::unique_ptr<TurnRelay> relay;         // null when none
    std::shared_ptr<CandidateFeed> feed;      // null when none
    std::uint64_t relay_peer_generation = 0;  // last applied (pipeline thread)
    std::uint64_t direct_generation = 0;
    std::atomic<std::uint64_t> relayed_video_datagrams{0};
    // What tells a relayed datagram of the agent from anything else on the relay.
    std::unique_ptr<Decryption> video_check;
    std::unique_ptr<Decryption> audio_check;
    // Tests put a worker configuration of their own here (time-outs, service fakes).
    std::function<void(TurnRelay::Options&, TurnRelay::State&)> adjust_worker;
    // The late-candidate reader's first wait and later waits (ms).
    int reader_first_wait_ms = 500;
    int reader_wait_ms = 1000;
};

}  // namespace tw
