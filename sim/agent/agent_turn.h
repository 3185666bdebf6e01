#pragma once
// The simulator program's own TURN allocation (relayed media), as an agent
// whose direct path may be blocked holds one: with --turn HOST:PORT it
// allocates a relayed address on that TURN server over UDP with long-term
// credentials, prints it ("turn_relayed=IP:PORT", what the service publishes
// as the agent's relay candidate), permits peers on the server's relayed
// address (where the engine's allocation lives) and keeps allocation and
// permission fresh. The peer is whoever sent the last relay probe with the
// session's token ("TWP1" and the video key's first 8 bytes: the engine's
// allocation); what the peer sends through the allocation goes to the video
// endpoint from a local forwarding socket, anything from other peers is
// dropped, and what the media endpoints send to that socket leaves through
// the allocation towards the peer. With --turn-only the
// endpoints answer only what comes through the allocation: the engine's
// direct path is blocked.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_options.h"

namespace tw::sim {

namespace stun {
class Writer;
}

struct AgentTurnOptions {
    bool enabled = false;  // --turn given
    std::string server_host;
    std::uint16_t server_port = 0;
    std::string username;
    std::string password;
    bool only = false;  // --turn-only
};

// Registers the TURN options; they fill `options` as they are parsed.
void add_turn_options(OptionTable& table, AgentTurnOptions& options);

class AgentTurn {
public:
    AgentTurn() = default;
    ~AgentTurn();
    AgentTurn(const AgentTurn&) = delete;
    AgentTurn& operator=(const AgentTurn&) = delete;

    // Allocates and permits (blocking, a few seconds at most), then relays on
    // its own thread. What comes through the allocation goes to `media_port`
    // on `media_address` (the video endpoint).
    bool start(const AgentTurnOptions& options, const std::string& media_address, std::uint16_t media_port,
               const std::vector<std::uint8_t>& video_key, std::string& error);
    void stop();

    // The relayed transport address on the server ("IP:PORT").
    std::string relayed() const { return relayed_; }
    // The local forwarding socket: the media endpoints' client.
    std::string forward_address() const { return forward_address_; }
    std::uint16_t forward_port() const { return forward_port_; }
    // Called on the relay's thread when a new peer sends through the allocation.
    void on_peer(std::function<void(const std::string& endpoint)> callback) { on_peer_ = std::move(callback); }
    std::uint64_t relayed_to_peer() const { return to_peer_.load(); }
    std::uint64_t relayed_from_peer() const { return from_peer_.load(); }

private:
    // One authenticated request and its answer (retrying once on a stale
    // nonce); only before the relay's thread runs.
    using Attributes = std::function<void(stun::Writer&)>;
    // One request and its success answer, authenticating (again) on 401 and
    // 438; datagrams relayed meanwhile are handled as in the relay's loop.
    bool transact(std::uint16_t method, const Attributes& attributes, std::string& error,
                  std::vector<std::uint8_t>* answer = nullptr);
    bool refresh_and_permit(std::string& error);
    void run();
    void on_server_datagram(const std::uint8_t* data, std::size_t length);
    void on_forward_datagram(const std::uint8_t* data, std::size_t length);

    AgentTurnOptions options_;
    int server_fd_ = -1;   // connected to the TURN server
    int forward_fd_ = -1;  // the media endpoints' side
    sockaddr_in media_{};
    std::vector<std::uint8_t> probe_;  // "TWP1" and the token
    std::string relayed_;
    std::string relay_ip_;
    std::string forward_address_ = "127.0.0.1";
    std::uint16_t forward_port_ = 0;
    std::string realm_, nonce_;
    std::vector<std::uint8_t> key_;
    std::mutex peer_mutex_;
    sockaddr_in peer_{};
    bool have_peer_ = false;
    std::function<void(const std::string&)> on_peer_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> to_peer_{0}, from_peer_{0};
};

}  // namespace tw::sim
