// One payload through the relay and back (the peer echoes it), against the
// same payload over a plain UDP socket to the same kind of peer; and bursts of
// 32 one-way datagrams. The table at the end sets the two paths side by side.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connectivity/turn_client.h"
#include "connectivity/turn_log.h"
#include "sim/stun/turn_sim.h"

namespace {

constexpr std::size_t kPayload = 200;  // about an input datagram plus a little

// Binds to port 0, so the kernel picks a free port, which getsockname reads back; the caller gets
// it in host byte order.
int udp_on(const char* ip, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Asks for a 4 MiB receive buffer to absorb bursts; the kernel may grant less, according to
    // its own limit.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

// A peer on 127.0.0.3 that echoes (or only counts) what it receives.
class Peer {
public:
    // The socket is bound before the thread starts, so port() is valid once the constructor
    // returns, and datagrams that arrive before the first poll wait in the socket's buffer.
    explicit Peer(bool echo) : echo_(echo) {
        fd_ = udp_on("127.0.0.3", port_);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the thread uses fd_ until it is joined, so the close comes last. The join
    // can take about 20 ms, the poll timeout in run().
    ~Peer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t received() const { return received_.load(); }

private:
    void run() {
        // Large enough for the biggest UDP datagram, so an echo is never cut short.
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout exists so that an idle peer still looks at stop_ regularly.
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            received_.fetch_add(1);
            // The reply goes to the datagram's source. For relayed traffic that is the relay's
            // side, so the echo travels back through the relay as well.
            if (echo_) ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    bool echo_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // These two atomics are what the benchmark thread and the peer's thread share while both run;
    // the other fields are set before the thread starts.
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> received_{0};
    std::thread thread_;
};

// The client is declared after the simulator and is therefore destroyed first, while its server
// still exists. ready stays false if either the start or the allocation fails, and callers must
// check it before sending.
struct Relay {
    tw::sim::TurnSim sim;
    tw::TurnClient client;
    bool ready = false;
    Relay() {
        tw::turn_log_callback.store(nullptr);
        if (!sim.start()) return;
        tw::TurnClient::Config c;
        c.host = sim.address();
        c.port = sim.port();
        c.username = "player";
        c.password = "secret";
        std::string error;
        ready = client.allocate(c, error);
    }
};

void BM_RoundTrip_Relay(benchmark::State& state) {
    Relay relay;
    Peer peer(true);
    if (!relay.ready) {
        state.SkipWithError("no allocation");
        return;
    }
    const std::vector<std::uint8_t> payload(kPayload, 0x5A);
    std::string ip;
    std::uint16_t port = 0;
    for (auto _ : state) {
        relay.client.send("127.0.0.3", peer.port(), payload.data(), payload.size());
        // An empty result counts as nothing received yet. The limit of 100 tries keeps a lost
        // datagram from holding up the run for good.
        for (int i = 0; i < 100; ++i) {
            if (!relay.client.receive(ip, port).empty()) break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RoundTrip_Plain(benchmark::State& state) {
    Peer peer(true);
    std::uint16_t own = 0;
    const int fd = udp_on("127.0.0.1", own);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(peer.port());
    ::inet_pton(AF_INET, "127.0.0.3", &to.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const std::vector<std::uint8_t> payload(kPayload, 0x5A);
    std::vector<std::uint8_t> buf(65536);
    for (auto _ : state) {
        ::send(fd, payload.data(), payload.size(), 0);
        // Waits at most one second, so a lost echo ends the iteration instead of blocking in recv.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) ::recv(fd, buf.data(), buf.size(), 0);
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

void BM_Burst_Relay(benchmark::State& state) {
    Relay relay;
    Peer peer(false);
    if (!relay.ready) {
        state.SkipWithError("no allocation");
        return;
    }
    const std::vector<std::uint8_t> payload(kPayload, 0x5A);
    relay.client.send("127.0.0.3", peer.port(), payload.data(), payload.size());  // permission and channel first
    // Starts at 1 because the peer also counts the datagram sent above, before timing begins.
    std::uint64_t sent = 1;
    for (auto _ : state) {
        // The wait below lets at most 64 datagrams be outstanding. After three bursts sent is 97
        // if every send counted, so the loop yields until the peer has received 33.
        for (int i = 0; i < 32; ++i) sent += relay.client.send("127.0.0.3", peer.port(), payload.data(), payload.size());
        while (peer.received() + 64 < sent) std::this_thread::yield();  // keep the server from being flooded
    }
    // Each iteration is 32 items, which makes items_per_second a rate of datagrams, not of bursts;
    // the first datagram, sent before timing, is left out.
    state.SetItemsProcessed(state.iterations() * 32);
}

void BM_Burst_Plain(benchmark::State& state) {
    Peer peer(false);
    std::uint16_t own = 0;
    const int fd = udp_on("127.0.0.1", own);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(peer.port());
    ::inet_pton(AF_INET, "127.0.0.3", &to.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const std::vector<std::uint8_t> payload(kPayload, 0x5A);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        // The comparison adds 1 for a successful send and 0 for a failed one, so the wait below
        // does not expect datagrams that never left.
        for (int i = 0; i < 32; ++i) sent += ::send(fd, payload.data(), payload.size(), 0) > 0;
        while (peer.received() + 64 < sent) std::this_thread::yield();
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * 32);
}

// Real time is used because much of the work happens in other threads or in waiting, which this
// thread's CPU time would miss. The microsecond unit is also what the table in main prints.
BENCHMARK(BM_RoundTrip_Relay)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoundTrip_Plain)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Burst_Relay)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Burst_Plain)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps each run's figures for the table at the end.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // A run that was skipped may have no such counter, and then shows a rate of 0. A
            // repeated name overwrites the earlier figures.
            const auto items = r.counters.find("items_per_second");
            figures[r.benchmark_name()] = {r.GetAdjustedRealTime(), items == r.counters.end() ? 0.0 : double(items->second)};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::pair<double, double>> figures;  // name -> (µs per iteration, items per second)
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    // Matches by prefix because the library appends the run's settings to the name, as in
    // "BM_RoundTrip_Relay/iterations:3000/real_time". A benchmark that a command-line filter left
    // out yields zeros.
    auto find = [&](const std::string& prefix) {
        for (const auto& [name, f] : collector.figures)
            if (name.rfind(prefix, 0) == 0) return f;
        return std::pair<double, double>{0, 0};
    };
    const auto rr = find("BM_RoundTrip_Relay"), rp = find("BM_RoundTrip_Plain");
    const auto br = find("BM_Burst_Relay"), bp = find("BM_Burst_Plain");
    std::printf("\n%-28s %14s %14s\n", "", "TURN channel", "plain UDP");
    std::printf("%-28s %14.1f %14.1f\n", "round trip (us)", rr.first, rp.first);
    std::printf("%-28s %14.0f %14.0f\n", "round trips per second", rr.second, rp.second);
    std::printf("%-28s %14.0f %14.0f\n", "one-way datagrams per second", br.second, bp.second);
    // A difference of two averages: 40.0 us through the relay and 15.0 us plain would print 25.0.
    std::printf("%-28s %14.1f\n", "added round-trip latency (us)", rr.first - rp.first);
    benchmark::Shutdown();
    return 0;
}
