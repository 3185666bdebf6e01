#pragma once
// The network a session start is measured on. The benchmark and the programs
// it starts run in a private user, network and mount namespace, where loopback
// stands in for the internet as far as the engine's built-in STUN servers go:
// their IPv4 literals are put on loopback and their names are given loopback
// addresses in a private /etc/hosts, and a STUN responder listens at each, so
// the servers answer as they do on a player's connected machine, after a
// fixed round trip. The engine's server list is the product's own.
#include <chrono>
#include <string>
#include <vector>

#include "sim/stun/stun_sim.h"
#include "transport/stun_binding.h"

namespace tw::bench {

enum class StunReach {
    answered,    // every built-in server answers after the round trip
    unanswered,  // no outside network: names do not resolve, literals never answer
};

// Enters the namespaces and prepares loopback and /etc/hosts for `servers`.
// Must run before the process starts any thread. False with the reason.
bool enter_private_network(const std::vector<StunServer>& servers, std::string& error);

// The responders for one case; the names resolve only while the servers answer.
class StunAnswers {
public:
    bool start(StunReach reach, std::chrono::milliseconds round_trip, std::string& error);
    // Binding requests the responders saw (answered or not).
    std::size_t requests() const { return sim_.requests().size(); }

private:
    sim::StunSim sim_;
};

}  // namespace tw::bench
