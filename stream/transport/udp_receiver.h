#pragma once
// One media socket of a session (video or audio): an IPv4 UDP socket with an
// asynchronous receive loop that sorts what arrives (media datagrams to the
// media sink, "TWC1" control datagrams to the control handler, probe replies
// to the probing), plus everything that reaches the agent directly over it:
// STUN mapping and NAT profile, probe frames, direct probe, hole punching, the
// timer-driven probe loop and the coordinated fallback.
//
// Threads: the blocking set-up (STUN, direct probe, coordinated fallback) runs
// on the connecting thread before start(); afterwards the receive completions,
// the probe timer and burst steps run on the network threads through the
// receiver's strand, one at a time. The probing operations may be called from
// the pipeline thread; send_to_peer from any thread.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "transport/nat_profile.h"
#include "transport/probe_rtt_tracker.h"
#include "transport/stun_binding.h"

namespace tw {

// What the probe timer does next (pure, so the cadence rules can be checked
// without a running timer).
struct ProbeTimerState {
    bool media_recent = false;    // media from the peer within the last 2 s
    bool peer_answered = false;
    bool burst = false;
    std::uint64_t burst_elapsed_ms = 0;
    int burst_duration_ms = 2000;
    int burst_interval_ms = 20;
    bool spraying = false;
    std::int64_t elapsed_ms = 0;  // since probing (re)started
    int probe_interval_ms = 500;
};
struct ProbeTimerStep {
    int delay_ms = 0;
    bool clear_burst = false;  // the burst ran out without an answer
};
ProbeTimerStep next_probe_timer_step(const ProbeTimerState& s);

class UdpReceiver {
    struct Passkey {};

public:
    using Endpoint = asio::ip::udp::endpoint;
    using MediaSink = std::function<void(const std::uint8_t* data, std::size_t length, const Endpoint& sender)>;
    using ControlHandler = std::function<bool(const std::uint8_t* data, std::size_t length)>;
    using ProbeSourcesCallback = std::function<bool(const std::string& public_address,
                                                    const std::vector<std::uint16_t>& ports)>;
    // How the blocking set-up loops wait between passes; tests may replace it
    // to drive a manual clock instead of sleeping.
    using PauseHook = std::function<void(int ms)>;

    static constexpr std::size_t kReceiveBufferSize = 2048;
    static constexpr int kSocketReceiveBuffer = 2097152;
    static constexpr std::uint64_t kKeepaliveWindowUs = 5000000;
    static constexpr std::uint64_t kPeerMediaRecentUs = 2000000;
    static constexpr int kDirectProbeBudgetMs = 1200;
    static constexpr int kFallbackBudgetMs = 1200;
    static constexpr int kDefaultProbeIntervalMs = 500;

    // Opens the socket, binds it to 0.0.0.0:port (0 = the system's choice) and
    // sets its options. Null, with an error line naming the failed step
    // ("open", "bind", "set_option"), when that fails; nothing throws.
    static std::unique_ptr<UdpReceiver> open(asio::io_context& io, std::uint16_t port);

    UdpReceiver(Passkey, asio::io_context& io);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // Once, before start(), without a lock.
    void set_media_sink(MediaSink sink);
    // Replaces the control handler (empty: none) under its mutex.
    void set_control_handler(ControlHandler handler);

    void start();
    // Clears running, ends the probe loop, closes the socket. Not restartable.
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }

    // One datagram to the peer, only while an echo within 5 s confirms the path.
    bool send_to_peer(const std::uint8_t* data, std::size_t length);
    bool direct_path_recent() const;

    std::uint64_t packets() const { return packets_.load(std::memory_order_relaxed); }
    std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // Datagrams dropped as too short to be media (and no probe reply).
    std::uint64_t runts() const { return runts_.load(std::memory_order_relaxed); }
    // Smoothed round trip of the probe echoes in ms; 0 until measured.
    float media_rtt_ms() const { return media_rtt_ms_.load(std::memory_order_relaxed); }
    std::uint16_t local_port() const;

    // --- NAT profiling ---
    // One Binding exchange from this socket (outputs cleared first).
    bool stun_binding(const std::string& host, std::uint16_t port, std::string& public_address,
                      std::uint16_t& public_port, int timeout_ms);
    void set_stun_servers(std::vector<StunServer> servers) { stun_servers_ = std::move(servers); }
    const std::vector<StunServer>& stun_servers() const { return stun_servers_; }

    // --- Probing and hole punching ---
    void set_probe_token(const std::uint8_t* bytes, std::size_t length);
    void set_peer_nat_profile(const NatProfile& profile);
    // Blocking, at most 1200 ms: true when the agent answered.
    bool direct_probe(const std::string& host, std::uint16_t port, std::int64_t& elapsed_ms);
    void start_probe_loop(const std::string& host, std::uint16_t port, int interval_ms);
    void burst_probe();
    void retarget_probe(const std::string& host, std::uint16_t port);

    // --- Coordinated fallback ---
    // Blocking, at most 1200 ms, before start(): true when the agent confirmed
    // a fresh candidate socket, which then became this receiver's socket.
    bool coordinated_fallback(const std::string& host, std::uint16_t port, const ProbeSourcesCallback& callback);

    // Steps of the probing, also used by the fallback and by tests.
    bool set_peer(const std::string& host, std::uint16_t port);
    void send_probe(const Endpoint& to);
    void low_ttl_punch();
    void probe_round(std::int64_t elapsed_ms);
    enum class ReplyKind { Echo, Check };
    bool on_peer_reply(const Endpoint& sender, ReplyKind kind);

    // A consistent copy of the probing state (statistics and tests).
    struct PeerState {
        Endpoint peer;  // port 0: none
        NatProfile agent_profile;
        bool peer_public = true;
        bool spray = false;
        bool observed_mapping = false;
        bool peer_answered = false;
        std::vector<std::uint16_t> predicted_ports;
        std::uint64_t probe_cursor = 0;
        std::uint64_t last_peer_media_us = 0;
        std::uint64_t last_echo_us = 0;
        int probe_interval_ms = 0;
        bool probe_loop_active = false;
        bool burst = false;
    };
    PeerState peer_state() const;
    ProbeRttTracker rtt_tracker() const;
    std::size_t probe_frame_length() const { return probe_frame_len_; }

    void set_pause_hook(PauseHook hook) { pause_ = std::move(hook); }

private:
    void start_receive();
    void handle_receive(const std::error_code& ec, std::size_t n);
    void drain_queued();
    void on_datagram(const std::error_code& ec, const std::uint8_t* data, std::size_t n, const Endpoint& sender);

    bool send_raw(const Endpoint& to, const std::uint8_t* data, std::size_t length);
    bool send_raw_from(asio::ip::udp::socket& socket, const Endpoint& to, const std::uint8_t* data,
                       std::size_t length);

    // Helpers that expect the peer mutex to be held.
    void apply_spray_rule_locked();
    void rebuild_predicted_ports_locked(std::uint16_t port);
    void stop_spray_locked();
    bool peer_media_recent_locked() const;
    void low_ttl_punch_locked();
    void probe_round_locked(std::int64_t elapsed_ms);
    void on_probe_echo();

    void arm_probe_timer(const std::shared_ptr<asio::steady_timer>& timer, int delay_ms);
    void on_probe_timer(const std::error_code& ec, const std::shared_ptr<asio::steady_timer>& timer);
    void burst_step();

    // Coordinated fallback steps.
    bool fallback_preconditions(const std::string& host, std::uint16_t port, Endpoint& published);
    std::vector<asio::ip::udp::socket> open_candidate_sockets();
    void send_confirmation(asio::ip::udp::socket& socket, const Endpoint& to);
    void adopt_winner(asio::ip::udp::socket& winner, const Endpoint& agent);
    void fallback_goodbye_probes(const Endpoint& published);

    void pause_ms(int ms);
    void drive_io();

    asio::io_context& io_;
    // Guards the socket object against close/replacement while other threads
    // send on it or post the next receive (shared for those, exclusive for
    // closing and adopting a new socket).
    mutable std::shared_mutex socket_mutex_;
    asio::ip::udp::socket socket_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::array<std::array<std::uint8_t, kReceiveBufferSize>, 2> buffers_{};
    std::array<Endpoint, 2> senders_{};
    int buffer_index_ = 0;
    // What else is queued after a wake-up is taken in batches (one system
    // call for many datagrams); used only by the receive handler.
    static constexpr int kDrainBatch = 16;
    std::array<std::array<std::uint8_t, kReceiveBufferSize>, kDrainBatch> drain_buffers_{};

    MediaSink media_sink_;
    std::mutex control_mutex_;
    ControlHandler control_handler_;

    std::atomic<std::uint64_t> packets_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> runts_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int> pending_handlers_{0};

    std::mutex timer_mutex_;
    std::shared_ptr<asio::steady_timer> probe_timer_;

    mutable std::mutex peer_mutex_;
    Endpoint peer_;
    std::atomic<int> probe_interval_ms_{kDefaultProbeIntervalMs};
    std::atomic<bool> probe_loop_active_{false};
    std::atomic<bool> burst_{false};
    std::atomic<std::uint64_t> burst_start_us_{0};
    std::atomic<int> burst_duration_ms_{2000};
    std::atomic<int> burst_interval_ms_{20};
    NatProfile agent_profile_;
    bool peer_public_ = true;
    std::vector<std::uint16_t> predicted_ports_;
    std::uint64_t probe_cursor_ = 0;
    std::uint64_t probe_start_us_ = 0;
    bool spray_ = false;
    bool observed_mapping_ = false;
    bool peer_answered_ = false;
    std::uint64_t last_peer_media_us_ = 0;

    mutable std::mutex rtt_mutex_;
    ProbeRttTracker rtt_;
    std::atomic<float> media_rtt_ms_{0.0f};
    std::atomic<std::uint64_t> last_echo_us_{0};

    std::vector<StunServer> stun_servers_;

    std::array<std::uint8_t, 12> probe_frame_{'T', 'W', 'P', '1'};
    std::size_t probe_frame_len_ = 4;
    std::array<std::uint8_t, 12> check_frame_{};
    std::size_t check_frame_len_ = 0;

    PauseHook pause_;
};

// Measures the socket's public mapping and the NAT's port behaviour from up
// to two STUN answers; keeps the server list in the receiver for the
// coordinated fallback. True when at least one server answered.
bool stun_nat_profile(UdpReceiver& receiver, const std::vector<StunServer>& servers, std::string& public_address,
                      std::uint16_t& public_port, NatProfile& profile, int timeout_ms);

}  // namespace tw
