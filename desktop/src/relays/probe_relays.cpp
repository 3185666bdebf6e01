#include "relays/probe_relays.h"

#include <system_error>
#include <thread>

#include "relays/relay_probe.h"

namespace tw::shell {

void relay_probe_worker(RelaySender sender, RelayNode node) {
    const auto round_trip = probe_relay(node.host, node.port);
    sender.send(RelayProbeMessage{std::move(node.id), round_trip});
}

BodyAnswer probe_relays(const nlohmann::json& args) {
    std::vector<RelayNode> nodes;
    if (auto error = read_relays_argument(args, nodes)) return BodyAnswer::bad_argument(std::move(*error));

    RelayChannel channel = make_relay_channel();
    std::size_t started = 0;
    for (auto& node : nodes) {
        if (started == kMaxProbedRelays) break;
        if (!relay_node_is_valid(node)) continue;
        try {
            // Not joined: a probe whose name resolution is slow ends by itself
            // later, and its report is dropped once the collector has returned.
            std::thread(relay_probe_worker, RelaySender(*channel.sender), std::move(node)).detach();
        } catch (const std::system_error&) {
            break;  // no more threads: the relays already started still count
        }
        ++started;
    }
    channel.sender.reset();

    const auto deadline = std::chrono::steady_clock::now() + kRelayProbeTimeout + kCollectorGrace;
    nlohmann::json answer = nlohmann::json::object();
    try {
        for (const auto& [id, ms] : collect_relay_results(std::move(channel.receiver), deadline, started)) {
            answer[id] = ms;
        }
    } catch (const std::exception&) {
        answer = nlohmann::json::object();
    }
    return BodyAnswer::ok(std::move(answer));
}

void register_relay_commands(CommandBodies& bodies) {
    bodies.probe_relays = [](const nlohmann::json& args) { return probe_relays(args); };
}

}  // namespace tw::shell
