// Round trip of one control line through the local control relay: a "ping"
// from the engine's side of the relay goes over the service's control write
// call to the agent, and its "pong" comes back over the long-poll read, all on
// loopback against the service and agent simulators.
// Target: median under 5 ms, 95th percentile under 10 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "connectivity/relay_log.h"
#include "connectivity/relay_proxy.h"
#include "connectivity/saas_relay_channel.h"
#include "sim/agent/agent_control.h"
#include "sim/service/control_bridge.h"
#include "sim/service/service_sim.h"
#include "testing/relay_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

void quiet(std::int32_t, const char*) {}

struct Path {
    tw::sim::AgentControl agent{tw::sim::AgentControlOptions{}};
    tw::sim::ServiceSim service;
    std::unique_ptr<tw::sim::ControlBridge> bridge;
    tw::RelayProxy relay;
    std::unique_ptr<tw::test::LocalClient> client;
    std::size_t seen = 0;  // bytes of the client's stream already consumed

    bool open() {
        setenv("no_proxy", "*", 1);
        setenv("NO_PROXY", "*", 1);
        if (!agent.start()) return false;
        bridge = std::make_unique<tw::sim::ControlBridge>(service);
        bridge->add_session("bench", "127.0.0.1", agent.port());
        if (!service.start()) return false;
        auto channel = tw::make_saas_relay_channel(service.host_text(), false);
        tw::relay_log_callback.store(&quiet);
        if (!relay.start(channel, "acct", "bench")) return false;
        client = std::make_unique<tw::test::LocalClient>(relay.port());
        // The agent takes the first line as the session's "auth" and answers it.
        if (!client->send(tw::RelayProxy::hello_line_for_port(relay.port()) + "\n{\"type\":\"auth\"}\n")) return false;
        return next_line().find("session_ready") != std::string::npos;
    }

    std::string next_line() {
        for (;;) {
            const std::string& all = client->received();
            const auto lf = all.find('\n', seen);
            if (lf != std::string::npos) {
                std::string line = all.substr(seen, lf - seen);
                seen = lf + 1;
                return line;
            }
            const std::size_t before = all.size();
            client->receive(before + 1, std::chrono::seconds(5));
            if (client->received().size() == before) return {};
        }
    }
};

void BM_ControlLineRoundTrip(benchmark::State& state) {
    Path path;
    if (!path.open()) {
        state.SkipWithError("relay path could not be set up");
        return;
    }
    std::vector<double> latencies_us;
    std::uint64_t ts = 0;
    for (auto _ : state) {
        const std::string ping = "{\"ts\":" + std::to_string(++ts) + ",\"type\":\"ping\"}\n";
        const auto start = Clock::now();
        path.client->send(ping);
        const std::string pong = path.next_line();
        const auto end = Clock::now();
        if (pong.find("\"pong\"") == std::string::npos) {
            state.SkipWithError("no pong came back");
            return;
        }
        latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (latencies_us.empty()) return;
    std::sort(latencies_us.begin(), latencies_us.end());
    const double median = latencies_us[latencies_us.size() / 2];
    const double p95 = latencies_us[(latencies_us.size() * 95) / 100];
    state.counters["median_us"] = median;
    state.counters["p95_us"] = p95;
    state.counters["max_us"] = latencies_us.back();
    state.SetLabel(median < 5000.0 && p95 < 10000.0 ? "target met" : "target missed");
    path.relay.stop();
}

}  // namespace

BENCHMARK(BM_ControlLineRoundTrip)->Iterations(500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
