#pragma once
// A TURN server for tests (RFC 5766 over UDP, long-term credentials of
// RFC 5389), written from the RFCs with its own message encoder and parser,
// apart from the engine's STUN code. It listens on 127.0.0.2 by default and
// relays from ports on the same address; test peers live on 127.0.0.3.
//
// Faults are scriptable per method: a standing fault, and one-shot faults
// that apply to the next requests of that method in order. Every datagram
// that passes the server is recorded with a time stamp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::sim {

enum class TurnFaultKind {
    None,
    StaleNonce,        // 438 with a fresh nonce on every authenticated request
    NoIntegrity,       // success without MESSAGE-INTEGRITY
    WrongIntegrity,    // success with MESSAGE-INTEGRITY under another key
    ForgedIntegrity,   // an authenticated request answered unchecked, with a MESSAGE-INTEGRITY of zeros
    LifetimeZero,      // success with LIFETIME 0
    LifetimeAbsent,    // success without LIFETIME
    Error,             // an error response with `code`
    Silent,            // the request is dropped
    Stray,             // stray responses (other id, other method) before the answer
    Unsolicited,       // a Data indication and a ChannelData before the answer
    MappedAddressOnly, // Allocate success with MAPPED-ADDRESS in place of XOR-RELAYED-ADDRESS
};

struct TurnFault {
    TurnFaultKind kind = TurnFaultKind::None;
    int code = 0;  // for Error
};

struct TurnSimOptions {
    std::string bind_address = "127.0.0.2";
    std::string realm = "tarnwhistle.test";
    std::map<std::string, std::string> users = {{"player", "secret"}};
    bool require_auth = true;
    std::uint32_t max_lifetime = 3600;
};

enum class TurnDirection { FromClient, ToClient, FromPeer, ToPeer };

struct TurnDatagramRecord {
    std::chrono::steady_clock::time_point at;
    // When the kernel took the datagram in (client datagrams only; the wall
    // clock of the kernel's receive stamp), free of this server's scheduling delays.
    std::chrono::system_clock::time_point kernel_at;
    TurnDirection direction = TurnDirection::FromClient;
    std::vector<std::uint8_t> bytes;
    bool stun = false;             // a STUN message (else ChannelData or raw peer data)
    std::uint16_t method = 0;      // for STUN messages
    std::uint8_t message_class = 0;
    std::string peer;              // "ip:port" of the peer for FromPeer / ToPeer
};

class TurnSim {
public:
    TurnSim() = default;
    ~TurnSim();
    TurnSim(const TurnSim&) = delete;
    TurnSim& operator=(const TurnSim&) = delete;

    bool start(const TurnSimOptions& options = {});
    void stop();

    const std::string& address() const { return options_.bind_address; }
    std::uint16_t port() const { return port_; }

    void set_fault(std::uint16_t method, TurnFault fault);
    void push_fault(std::uint16_t method, TurnFault fault);
    void clear_faults();

    std::vector<TurnDatagramRecord> records() const;
    void clear_records();
    // Requests of one method received so far (retransmissions included).
    std::size_t request_count(std::uint16_t method) const;
    // Distinct transactions of one method received so far: a retransmission,
    // which a client sends when an answer is late, counts once.
    std::size_t transaction_count(std::uint16_t method) const;

    std::size_t allocation_count() const;
    // Relayed port of the newest allocation (0 when none).
    std::uint16_t last_relayed_port() const;
    // Channels and permissions of the newest allocation.
    std::map<std::uint16_t, std::string> channels() const;
    std::vector<std::string> permissions() const;

    // An allocation owned by a process that is not a TURN client (the agent
    // simulator): datagrams that permitted peers send to its relayed port go
    // raw to `target` (ip, port) from the forwarding port, and datagrams sent
    // to the forwarding port leave the relayed port towards `peer`. With an
    // `other` target, only 12-byte probe frames go to `target` and everything
    // else to `other` (the agent's media and input ports behind one address).
    // Permissions are given by `permit` (IP texts). Returns {relayed port, forwarding port}.
    std::pair<std::uint16_t, std::uint16_t> add_owned_allocation(const std::string& target_ip, std::uint16_t target_port,
                                                                 const std::string& peer_ip, std::uint16_t peer_port,
                                                                 std::vector<std::string> permit,
                                                                 const std::string& other_ip = {},
                                                                 std::uint16_t other_port = 0);
    // Points the owned allocation's outbound traffic at another peer.
    void set_owned_peer(std::uint16_t relayed_port, const std::string& peer_ip, std::uint16_t peer_port);

    // Any bytes, sent from the server's port to the client of the newest
    // allocation, as a relay gone wrong would send them; not recorded (a fuzzer
    // sends millions). False when there is no allocation or the send failed.
    bool send_raw_to_client(const std::uint8_t* data, std::size_t length);

private:
    struct Allocation;
    void run();
    void on_client_datagram(const std::uint8_t* data, std::size_t length, const void* from, unsigned from_len,
                            std::chrono::system_clock::time_point kernel_at);
    void on_relay_datagram(Allocation& a, const std::uint8_t* data, std::size_t length, const void* from);
    void on_owned_forward(Allocation& a, const std::uint8_t* data, std::size_t length);
    void record(TurnDirection direction, const std::uint8_t* data, std::size_t length, const std::string& peer);
    void send_to_client(const std::vector<std::uint8_t>& bytes, const void* to, unsigned to_len);
    TurnFault take_fault(std::uint16_t method);

    TurnSimOptions options_;
    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::string nonce_;
    std::uint32_t nonce_counter_ = 0;

    mutable std::mutex mutex_;
    std::map<std::uint16_t, TurnFault> standing_;
    std::map<std::uint16_t, std::deque<TurnFault>> scripted_;
    std::vector<TurnDatagramRecord> records_;
    std::map<std::string, Allocation*> allocations_;  // by client "ip:port"
    std::vector<Allocation*> owned_;
    Allocation* newest_ = nullptr;
};

}  // namespace tw::sim
