#pragma once
// Seals local input records with the session's input key and sends them to
// the agent's input port as 56-byte datagrams: a 12-byte clear nonce
// (sequence, time, two zero bytes) and the ChaCha20-Poly1305 (IETF) sealed
// 28-byte InputEvent with its tag, no associated data.
//
// Buttons, wheel and keys go out twice; a button or key release a third time
// about 15 ms later unless a later event supersedes it. Each datagram takes
// the first path that accepts it: the TURN relay, the shared media socket,
// then the sender's own UDP socket.
//
// Thread-safe: the window thread, the pipeline thread and the I/O threads
// call it at once. The two path functions run under the send mutex and must
// not call back into the sender.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "transport/input_event.h"

namespace tw {

inline constexpr std::size_t kInputNonceSize = 12;
inline constexpr std::size_t kInputTagSize = 16;
inline constexpr std::size_t kInputDatagramSize = kInputNonceSize + kInputEventSize + kInputTagSize;  // 56
inline constexpr std::size_t kInputKeySize = 32;

// What the session knows about the media link, sent to the agent as a
// LinkStats event on every statistics report.
struct LinkStatsSample {
    float packet_loss_pct = 0;
    float media_rtt_ms = 0;
    float decoded_fps = 0;
    float jitter_ms = 0;
    std::uint32_t frames_given_up = 0;
    bool awaiting_keyframe = false;
};

// The LinkStats event of a sample (sequence 0, the given time).
InputEvent make_link_stats(const LinkStatsSample& sample, std::uint64_t time_us);

class InputSender {
public:
    // Takes (bytes, length); true when it sent the datagram.
    using SendPath = std::function<bool(const std::uint8_t*, std::size_t)>;

    struct Counters {
        std::uint64_t sent = 0;
        std::uint64_t mux = 0;
        std::uint64_t dedicated = 0;
        std::uint64_t relay = 0;
        std::uint64_t failed = 0;
    };

    // Opens the own IPv4 socket on an ephemeral port.
    explicit InputSender(asio::io_context& io);
    ~InputSender();
    InputSender(const InputSender&) = delete;
    InputSender& operator=(const InputSender&) = delete;

    // Resolves the agent's input address (IPv4) and starts sending.
    bool connect(const std::string& host, std::uint16_t port);
    // Only a 32-byte key is accepted.
    void set_key(const std::uint8_t* key, std::size_t length);
    void set_mux_path(SendPath path);
    void set_relay_path(SendPath path);
    // Points the own socket at another address; the old one stays on failure.
    bool retarget(const std::string& host, std::uint16_t port);

    void send_events(std::span<const InputEvent> events);
    void send_event(const InputEvent& event);
    // The media-path keyframe request: one sealed datagram sent twice.
    void send_keyframe_request();
    void send_stats(const LinkStatsSample& sample);
    // Sends one sealed datagram by the first path that takes it.
    void send_datagram(const std::uint8_t* data, std::size_t length);

    // Seals a copy of the event with the next sequence number into out (56
    // bytes). False, and nothing sealed, when not running or not keyed. The
    // client cursor seals its feedback events with this.
    bool seal(const InputEvent& event, std::uint8_t* out);

    void stop();

    bool running() const { return running_.load(std::memory_order_acquire); }
    bool keyed() const { return keyed_.load(std::memory_order_acquire); }
    Counters counters() const;
    // "mux=.. dedicated=.. relay=.. failed=.." with the totals.
    std::string path_totals() const;
    // The own socket's local endpoint (port 0 when it is closed).
    asio::ip::udp::endpoint local_endpoint() const;

private:
    struct ResendSlot {
        bool in_use = false;
        std::uint8_t kind = 0;  // 1 button release, 0 key release
        std::uint32_t key_id = 0;
        std::int64_t due_us = 0;
        std::size_t length = 0;
        std::array<std::uint8_t, 64> data{};
    };
    static constexpr std::size_t kResendSlots = 16;

    // Lives as long as any timer handler that may still run, so a handler
    // that outlives the sender sees it dead instead of touching freed memory.
    struct Life {
        std::mutex mutex;
        bool alive = true;
    };

    void send_one(const InputEvent& event);
    void seal_with_sequence(const InputEvent& event, std::uint16_t sequence, std::uint8_t* out) const;
    void update_cache(const InputEvent& event, const std::uint8_t* datagram, std::size_t length);
    void store_slot_locked(std::uint8_t kind, std::uint32_t key_id, const std::uint8_t* datagram,
                           std::size_t length, std::int64_t now);
    void arm_timer_locked(std::int64_t now);
    void on_timer();
    bool resolve(const std::string& host, std::uint16_t port, asio::ip::udp::endpoint& out, std::string& error);
    std::string path_text_locked(const Counters& c) const;

    asio::io_context& io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint peer_;

    mutable std::mutex send_mutex_;
    SendPath mux_path_;
    SendPath relay_path_;
    Counters counters_;
    Counters snapshot_;
    std::uint64_t report_time_us_ = 0;
    bool report_started_ = false;

    std::array<std::uint8_t, kInputKeySize> key_{};
    std::atomic<bool> keyed_{false};

    std::mutex cache_mutex_;
    std::array<ResendSlot, kResendSlots> slots_{};
    std::uint8_t last_buttons_ = 0;
    bool timer_armed_ = false;
    asio::steady_timer timer_;
    std::shared_ptr<Life> life_;

    std::atomic<std::uint16_t> sequence_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> warned_no_key_{false};
};

}  // namespace tw
