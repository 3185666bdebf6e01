#pragma once
// A TURN (RFC 5766) client over one connected UDP socket with long-term
// credentials (RFC 5389): one allocation, its refresh, permissions, channel
// bindings, sending through the relay and a bounded queue of what the relay
// forwards. Synchronous: each request is a blocking transaction with
// retransmissions. One thread owns a client; only `stop_requested` may be set
// from another thread, and it ends every wait within 100 ms.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "connectivity/socket_helpers.h"
#include "connectivity/stun_codec.h"

namespace tw {

// Canonical text of an IP literal (IPv4 first, then IPv6); false for anything
// else, host names included.
bool normalize_ip(const std::string& text, std::string& canonical);
// host ":" port, with an IPv6 host in brackets.
std::string host_port_text(const std::string& host, std::uint16_t port);
// ip "|" port.
std::string peer_key(const std::string& ip, std::uint16_t port);

class TurnClient {
public:
    struct Config {
        std::vector<std::string> urls;
        std::int32_t ttl_sec = 0;
        std::string host;
        std::uint16_t port = 3478;
        std::string username;
        std::string password;
        std::string realm;
        std::string nonce;
        std::int32_t lifetime_sec = 600;
        std::int32_t timeout_ms = 500;
        std::int32_t retries = 2;
        std::string software = "tarnwhistle-launcher";
        bool channel_binding = true;
        std::string label;
    };

    using Clock = std::chrono::steady_clock;

    struct ChannelBinding {
        std::uint16_t number = 0;
        std::string peer_ip;
        std::uint16_t peer_port = 0;
        Clock::time_point valid_until{};
    };

    struct ReceivedDatagram {
        std::vector<std::uint8_t> payload;
        std::string peer_ip;
        std::uint16_t peer_port = 0;
    };

    // Writes a method's attributes after SOFTWARE; gets the transaction id for XOR coding.
    using AttributeWriter = std::function<bool(std::vector<std::uint8_t>&, const StunTransactionId&)>;

    static constexpr std::size_t kReceiveQueueLimit = 1024;
    static constexpr std::chrono::seconds kPermissionLifetime{240};
    static constexpr std::chrono::seconds kChannelLifetime{480};

    TurnClient();
    ~TurnClient();
    TurnClient(const TurnClient&) = delete;
    TurnClient& operator=(const TurnClient&) = delete;

    bool allocate(Config config, std::string& error);
    std::string relayed_address() const;
    bool refresh(std::string& error);
    void close();

    // Data path.
    bool create_permission(const std::string& peer_ip, std::string& error);
    bool bind_channel(const std::string& peer_ip, std::uint16_t peer_port, std::string& error);
    bool ensure_channel(const std::string& canonical_ip, std::uint16_t port, std::uint16_t& number, std::string& error);
    bool send(const std::string& peer_ip, std::uint16_t peer_port, const void* data, std::size_t size);
    std::vector<std::uint8_t> receive(std::string& peer_ip, std::uint16_t& peer_port);

    // Read by the worker.
    const std::string& relayed_ip() const { return relayed_ip_; }
    std::uint16_t relayed_port() const { return relayed_port_; }
    std::uint32_t granted_lifetime_sec() const { return granted_lifetime_sec_; }
    bool active() const { return active_; }
    const Config& config() const { return config_; }
    SOCKET socket_handle() const { return socket_; }

    // What the client holds, for statistics and tests.
    std::size_t queued() const { return receive_queue_.size(); }
    std::uint64_t dropped_count() const { return dropped_count_; }
    const std::unordered_map<std::string, ChannelBinding>& channels() const { return channels_; }
    const std::unordered_map<std::string, Clock::time_point>& permissions() const { return permissions_; }
    std::uint16_t next_channel() const { return next_channel_; }

    // Tests move the clock of permissions and channel bindings; transaction
    // waits always run on the real steady clock.
    void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

    // Clamped requested lifetime of a configuration.
    static std::uint32_t clamp_lifetime(const Config& config);
    // The transaction's time-out schedule, one entry per attempt.
    static std::vector<int> retransmission_schedule(const Config& config);

    std::atomic<bool> stop_requested{false};

private:
    bool resolve_server(std::string& error);
    bool open_socket(std::string& error);
    bool derive_key(std::string& error);
    bool accept_challenge(const StunMessage& response, std::string& error);
    bool request(std::uint16_t method, const AttributeWriter& attributes, StunMessage& response, std::string& error);
    bool transact(const std::vector<std::uint8_t>& message, std::uint16_t method, const StunTransactionId& id,
                  StunMessage& response, std::string& error);
    bool send_datagram(const std::uint8_t* bytes, std::size_t length, std::string& error);
    // Sorts one datagram that arrived; true when it is the awaited answer.
    bool sort_datagram(const std::uint8_t* data, std::size_t length, std::uint16_t method,
                       const StunTransactionId* id, StunMessage* response);
    void on_channel_data(const std::uint8_t* data, std::size_t length);
    void on_data_indication(const StunMessage& message);
    void enqueue_received(ReceivedDatagram datagram);
    int pending_or(int code) const;
    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

    SOCKET socket_ = INVALID_SOCKET;
    Config config_;
    std::vector<std::uint8_t> key_;
    std::string realm_;
    std::string nonce_;
    std::string relayed_ip_;
    std::uint16_t relayed_port_ = 0;
    std::uint32_t granted_lifetime_sec_ = 0;
    bool active_ = false;
    std::uint16_t next_channel_ = 0x4000;
    std::unordered_map<std::string, Clock::time_point> permissions_;
    std::unordered_map<std::string, ChannelBinding> channels_;
    std::map<std::uint16_t, std::string> channel_peers_;
    std::deque<ReceivedDatagram> receive_queue_;
    std::uint64_t dropped_count_ = 0;
    bool fallback_warned_ = false;
    std::function<Clock::time_point()> now_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace tw
