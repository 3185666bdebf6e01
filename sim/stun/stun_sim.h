#pragma once
// A STUN responder for tests (RFC 5389 Binding only), standing in for public
// STUN servers behind a scriptable NAT: several server sockets share one
// mapping behaviour, so a client that asks two of them sees the port pattern
// of an endpoint-independent, a sequential port-dependent or a random NAT.
// Written from the RFC, apart from the engine's own STUN code.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tw::sim {

enum class NatMapping {
    Actual,                   // no NAT: the address and port the request came from
    EndpointIndependent,      // one public port for every destination
    PortDependentSequential,  // the public port moves by `delta` per new destination
    PortDependentRandom,      // a random public port per new destination (steps above 2048)
};

enum class StunFault {
    None,
    Silent,             // never answers
    WrongSourcePort,    // answers from another port than the one asked
    WrongTransaction,   // answers with a different transaction id
    MappedAddressOnly,  // answers with MAPPED-ADDRESS, no XOR-MAPPED-ADDRESS
    ZeroPort,           // reports port 0
    IPv6Only,           // reports an IPv6 XOR-MAPPED-ADDRESS
};

// A server socket at a fixed address and port.
struct StunEndpoint {
    std::string address;
    std::uint16_t port = 0;
};

struct StunSimOptions {
    std::string bind_address = "127.0.0.1";
    int servers = 3;
    // When not empty: one server per endpoint, in place of `servers` sockets
    // on `bind_address` at system-chosen ports.
    std::vector<StunEndpoint> endpoints;
    // Each answer leaves this long after its request came in (a network's round trip).
    std::chrono::milliseconds answer_delay{0};
    NatMapping mapping = NatMapping::EndpointIndependent;
    std::string public_address = "203.0.114.7";  // reported for the NAT behaviours
    std::uint16_t base_port = 40000;
    std::uint16_t delta = 1;  // sequential step
    std::uint32_t seed = 1;
};

struct StunRequestRecord {
    int server = 0;
    std::string from_address;
    std::uint16_t from_port = 0;
    std::array<std::uint8_t, 12> transaction{};
    std::uint16_t reported_port = 0;
};

class StunSim {
public:
    StunSim() = default;
    ~StunSim();
    StunSim(const StunSim&) = delete;
    StunSim& operator=(const StunSim&) = delete;

    // Binds the server sockets (system-chosen ports) and starts answering.
    bool start(const StunSimOptions& options);
    void stop();

    std::uint16_t port(int server) const;
    int servers() const { return static_cast<int>(sockets_.size()); }
    // Faults and per-server address overrides may change while running.
    void set_fault(int server, StunFault fault);
    void set_reported_address(int server, const std::string& address);
    // One-shot answers for the next requests to a server, in order; once used
    // up, the server's standing fault and address apply again. An empty
    // address keeps the standing one.
    void push_scripted(int server, StunFault fault, const std::string& address = {});

    std::vector<StunRequestRecord> requests() const;
    std::size_t request_count(int server) const;

private:
    void run();
    void answer(int server, const std::uint8_t* data, std::size_t length, const void* from_sockaddr);
    std::uint16_t public_port_for(const std::string& client, int server, std::uint16_t actual_port);
    void answer_due(std::chrono::steady_clock::time_point now);

    // Requests waiting for their answer delay (run thread only).
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        int server = 0;
        std::vector<std::uint8_t> request;
        std::array<std::uint8_t, 16> from{};  // a sockaddr_in
    };

    StunSimOptions options_;
    std::vector<int> sockets_;
    std::vector<std::uint16_t> ports_;
    int side_socket_ = -1;  // answers that must come from a wrong port
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::deque<Delayed> delayed_;

    mutable std::mutex mutex_;
    std::vector<StunFault> faults_;
    std::vector<std::string> reported_address_;
    std::vector<StunRequestRecord> log_;
    std::map<int, std::vector<std::pair<StunFault, std::string>>> scripted_;
    // client endpoint -> (server -> public port), and how many destinations it used
    std::map<std::string, std::map<int, std::uint16_t>> nat_table_;
    std::mt19937 rng_;
};

}  // namespace tw::sim
