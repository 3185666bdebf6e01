#pragma once
// Keeps the control connection alive and measured while a session runs: reads
// the agent's lines, pings every 300 ms and smooths the round trip from the
// pongs, computes the session's ClientStats every 100 ms and sends a "stats"
// line at most once a second, and reports once when the agent closes the
// connection.
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "session/client_stats.h"

namespace tw {

class StatsReporter : public std::enable_shared_from_this<StatsReporter> {
public:
    using Strand = asio::strand<asio::io_context::executor_type>;

    static constexpr int kStatsIntervalMs = 100;
    static constexpr int kPingIntervalMs = 300;
    static constexpr std::uint64_t kStatsLineMinGapUs = 1'000'000;
    // An agent line longer than this is skipped rather than buffered without end.
    static constexpr std::size_t kMaxLineBytes = 1 << 20;

    struct Callbacks {
        std::function<void(const std::string&)> send_line;               // one message, no line end
        std::function<void(const ClientStats&)> on_stats;
        std::function<void(std::uint64_t&, std::uint64_t&)> packet_counts;  // expected, received
        // The reason, and whether the read itself took the socket's error
        // (false for the agent's plain end or a read stopped by our side).
        std::function<void(const std::string&, bool)> on_closed;
    };

    // Timers and the socket read run on `strand`, the control connection's
    // strand, so the socket is only ever touched by one handler at a time.
    StatsReporter(asio::io_context& io, Strand strand);
    ~StatsReporter();
    StatsReporter(const StatsReporter&) = delete;
    StatsReporter& operator=(const StatsReporter&) = delete;

    void set_control_socket(std::shared_ptr<asio::ip::tcp::socket> socket);
    void set_callbacks(Callbacks callbacks);

    void start();
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }

    // Decode thread: one picture decoded.
    void note_decoded_frame();
    // Network threads: one new data packet of a video frame stored by the reassembly.
    void note_video_packet(std::uint32_t frame_id, std::uint32_t packet_count);
    // One round-trip sample (from a pong on either path).
    void smooth_rtt(float sample_ms);

    // The latest values, each read whole without a lock.
    ClientStats current() const;

    // One statistics tick (the 100 ms timer calls it).
    void send_stats();
    // One ping, then the next one armed (the 300 ms timer calls it).
    void send_ping();

    // Skipped over-long agent lines (diagnostics).
    std::uint64_t skipped_lines() const { return skipped_lines_.load(std::memory_order_relaxed); }

private:
    void schedule_stats();
    void start_read();
    void on_line(const std::error_code& error, std::size_t length);
    void handle_line(const std::string& line);

    asio::steady_timer stats_timer_;
    std::shared_ptr<asio::ip::tcp::socket> control_socket_;
    Callbacks callbacks_;
    std::atomic<bool> closed_reported_{false};
    asio::streambuf read_buffer_;
    bool discarding_ = false;  // inside an over-long line (strand only)
    std::atomic<std::uint64_t> skipped_lines_{0};
    std::atomic<float> smoothed_rtt_ms_{0.0f};
    std::atomic<std::uint64_t> last_ping_us_{0};
    asio::steady_timer ping_timer_;
    Strand strand_;

    std::mutex packet_mutex_;
    std::uint64_t window_expected_ = 0;
    std::uint64_t window_received_ = 0;
    std::uint64_t prev_window_expected_ = 0;
    std::uint64_t prev_window_received_ = 0;
    std::uint32_t last_frame_id_ = 0xFFFFFFFFu;

    std::atomic<std::uint32_t> decoded_frames_{0};
    std::uint64_t last_stats_us_ = 0;  // only the tick touches it
    std::atomic<float> fps_{0.0f};
    std::atomic<float> loss_pct_{0.0f};
    std::atomic<float> jitter_{0.0f};

    std::mutex jitter_mutex_;
    std::uint64_t last_arrival_us_ = 0;
    double arrival_sum_ = 0.0;
    double arrival_sum_sq_ = 0.0;
    std::uint64_t arrival_count_ = 0;

    std::atomic<bool> running_{false};
    std::uint64_t last_sent_us_ = 0;  // 0: no "stats" line sent yet
};

// True for an agent line whose "type" is "pong". Any other line, also one that
// is not JSON or not an object or has a "type" that is not text, is false.
bool is_pong_line(const std::string& line);

std::shared_ptr<StatsReporter> create_stats_reporter(asio::io_context& io, StatsReporter::Strand strand);

}  // namespace tw
