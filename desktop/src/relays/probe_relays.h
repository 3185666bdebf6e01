#pragma once
// The page command `probe_relays`: the round trip to each relay the page names.
#include <cstddef>

#include <nlohmann/json.hpp>

#include "lib/command_bodies.h"
#include "relays/relay_node.h"
#include "relays/relay_results.h"

namespace tw::shell {

// At most this many relays are probed per call.
constexpr std::size_t kMaxProbedRelays = 64;
// The collector waits this long beyond one probe's own time-out, so a probe that
// started last still reports.
constexpr std::chrono::milliseconds kCollectorGrace{250};

// Thread body for one relay: probes it and reports on the channel.
void relay_probe_worker(RelaySender sender, RelayNode node);

// The body: reads "relays", probes the first 64 valid ones, each on a thread of
// its own, and answers {id: milliseconds} for those that answered within about
// 600 ms. Blocks for at most that long.
BodyAnswer probe_relays(const nlohmann::json& args);

void register_relay_commands(CommandBodies& bodies);

}  // namespace tw::shell
