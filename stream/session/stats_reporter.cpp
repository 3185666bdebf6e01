/*
 * Runs two timer loops and a read loop on one strand: a statistics tick, a ping, and the lines
 * that arrive on the control socket. Each loop re-arms itself after its work and ends once
 * running_ is false. Other threads feed it through the note functions, which touch only atomics
 * and data under two mutexes, and the tick drains what they gathered. Pongs found by the read loop
 * update the smoothed round trip that the tick reports. The socket and the callbacks must be set
 * before start().
 */
#include "session/stats_reporter.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "platform/clock/clock.h"
#include "session/control_messages.h"
#include "session/stats_arithmetic.h"

namespace tw {

StatsReporter::StatsReporter(asio::io_context& io, Strand strand)
    : stats_timer_(io),
      read_buffer_(kMaxLineBytes),
      ping_timer_(io),
      strand_(std::move(strand)),
      last_stats_us_(now_us()),
      last_arrival_us_(now_us()) {}

StatsReporter::~StatsReporter() {
    // The exchange tells whether stop() has already run, so "stopped" is logged once per run.
    if (running_.exchange(false, std::memory_order_acq_rel)) spdlog::info("StatsReporter: stopped");
    // The last reference goes when no handler of ours is pending any more.
    stats_timer_.cancel();
    ping_timer_.cancel();
}

// start() and the loops call shared_from_this(), which needs an object already owned by a
// shared_ptr, as it is here.
std::shared_ptr<StatsReporter> create_stats_reporter(asio::io_context& io, StatsReporter::Strand strand) {
    return std::make_shared<StatsReporter>(io, std::move(strand));
}

// Takes no lock, and neither do the strand's handlers that read the socket; the same holds for the
// callbacks.
void StatsReporter::set_control_socket(std::shared_ptr<asio::ip::tcp::socket> socket) {
    control_socket_ = std::move(socket);
}

void StatsReporter::set_callbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

void StatsReporter::start() {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
    // Resets the tick's baseline, so time and pictures from before the start do not enter the
    // first rate.
    last_stats_us_ = now_us();
    decoded_frames_.store(0, std::memory_order_relaxed);
    // Everything that touches the socket or the timers runs on the strand.
    asio::post(strand_, [self = shared_from_this()] {
        self->schedule_stats();
        self->send_ping();
        self->start_read();
    });
    spdlog::info("StatsReporter: started (interval={}ms)", kStatsIntervalMs);
}

// Cancels the timers on their own strand. A pending read is not cancelled: it holds a reference to
// the object until the socket completes it, and on_line() then returns at once.
void StatsReporter::stop() {
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) return;
    asio::post(strand_, [self = shared_from_this()] {
        self->stats_timer_.cancel();
        self->ping_timer_.cancel();
    });
    spdlog::info("StatsReporter: stopped");
}

void StatsReporter::note_decoded_frame() { decoded_frames_.fetch_add(1, std::memory_order_relaxed); }

void StatsReporter::note_video_packet(std::uint32_t frame_id, std::uint32_t packet_count) {
    {
        std::lock_guard<std::mutex> lock(packet_mutex_);
        window_received_ += 1;
        // A frame's full packet count is added at its first packet, so missing ones show as a gap:
        // 9 packets of a 10-packet frame give expected 10, received 9 and a loss of 10 %.
        if (frame_id != last_frame_id_) {
            window_expected_ += packet_count;
            last_frame_id_ = frame_id;
        }
    }
    const std::uint64_t now = now_us();
    std::lock_guard<std::mutex> lock(jitter_mutex_);
    // The first arrival of a window only sets the time mark. Arrivals at 0, 10 and 20 ms leave sum
    // 20, sum of squares 200 and count 3.
    if (arrival_count_ != 0) {
        const double sample = static_cast<double>(now - last_arrival_us_) / 1000.0;
        arrival_sum_ += sample;
        arrival_sum_sq_ += sample * sample;
    }
    arrival_count_ += 1;
    last_arrival_us_ = now;
}

void StatsReporter::smooth_rtt(float sample_ms) {
    float current = smoothed_rtt_ms_.load(std::memory_order_relaxed);
    // Samples may come from several threads. A failed exchange reloads `current` and the value is
    // computed anew, so no sample is overwritten by a stale result.
    while (!smoothed_rtt_ms_.compare_exchange_weak(current, stats::smooth_rtt(current, sample_ms),
                                                   std::memory_order_relaxed)) {
    }
}

// The four loads are separate, so the values may stem from two different ticks.
ClientStats StatsReporter::current() const {
    ClientStats s;
    s.rtt_ms = smoothed_rtt_ms_.load(std::memory_order_relaxed);
    s.packet_loss_pct = loss_pct_.load(std::memory_order_relaxed);
    s.decoded_fps = fps_.load(std::memory_order_relaxed);
    s.jitter_ms = jitter_.load(std::memory_order_relaxed);
    return s;
}

void StatsReporter::send_ping() {
    // Returning here also leaves the timer unarmed, which ends the ping loop.
    if (!running() || !control_socket_ || !control_socket_->is_open()) return;
    // Stored before the line goes out, so that even a very quick pong finds the time of its ping.
    last_ping_us_.store(now_us(), std::memory_order_release);
    const std::string line = ping_message(now_us());
    if (callbacks_.send_line) callbacks_.send_line(line);
    ping_timer_.expires_after(std::chrono::milliseconds(kPingIntervalMs));
    ping_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec) {
        // A cancelled wait arrives with an error. The running() check covers a wait that had
        // already expired when stop() was called.
        if (!ec && self->running()) self->send_ping();
    }));
}

void StatsReporter::schedule_stats() {
    if (!running()) return;
    stats_timer_.expires_after(std::chrono::milliseconds(kStatsIntervalMs));
    stats_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec) {
        if (ec || !self->running()) return;
        self->send_stats();
        // Armed after the work, so ticks lie slightly more than the interval apart; send_stats()
        // therefore measures the real time between them.
        self->schedule_stats();
    }));
}

void StatsReporter::send_stats() {
    const std::uint64_t now = now_us();
    // Reads and clears in one step, so a picture decoded meanwhile counts for the next tick. 6
    // pictures in 100,000 us give dt 0.1 and 60 fps.
    const std::uint32_t frames = decoded_frames_.exchange(0, std::memory_order_relaxed);
    const double dt = static_cast<double>(now - last_stats_us_) / 1e6;
    const float fps = stats::decoded_fps(frames, dt);
    fps_.store(fps, std::memory_order_relaxed);
    last_stats_us_ = now;

    float loss;
    {
        std::lock_guard<std::mutex> lock(packet_mutex_);
        loss = stats::loss_pct(window_expected_, window_received_);
        prev_window_expected_ = window_expected_;
        prev_window_received_ = window_received_;
        window_expected_ = 0;
        window_received_ = 0;
    }
    // The owner's counts, when provided, replace the loss worked out from the local window. That
    // window is cleared above in either case.
    if (callbacks_.packet_counts) {
        std::uint64_t expected = 0;
        std::uint64_t received = 0;
        callbacks_.packet_counts(expected, received);
        loss = stats::loss_pct(expected, received);
    }

    float jitter;
    {
        std::lock_guard<std::mutex> lock(jitter_mutex_);
        jitter = stats::arrival_jitter_ms(arrival_sum_, arrival_sum_sq_, arrival_count_);
        arrival_sum_ = 0.0;
        arrival_sum_sq_ = 0.0;
        arrival_count_ = 0;
    }
    loss_pct_.store(loss, std::memory_order_relaxed);
    jitter_.store(jitter, std::memory_order_relaxed);

    const ClientStats stats{smoothed_rtt_ms_.load(std::memory_order_relaxed), loss, fps, jitter};
    // The first tick sends at once, later ones only when a second has passed since the last line;
    // on_stats below still gets each tick.
    if (callbacks_.send_line && (last_sent_us_ == 0 || now - last_sent_us_ >= kStatsLineMinGapUs)) {
        last_sent_us_ = now;
        callbacks_.send_line(stats_message(stats.decoded_fps, stats.jitter_ms, stats.packet_loss_pct, stats.rtt_ms));
    }
    if (callbacks_.on_stats) callbacks_.on_stats(stats);
}

void StatsReporter::start_read() {
    if (!running() || !control_socket_ || !control_socket_->is_open()) return;
    asio::async_read_until(*control_socket_, read_buffer_, '\n',
                           asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec,
                                                                                   std::size_t length) {
                               self->on_line(ec, length);
                           }));
}

void StatsReporter::on_line(const std::error_code& error, std::size_t length) {
    if (!running()) return;
    if (error == asio::error::not_found) {
        // The buffer filled up without a line end: drop what we have and skip
        // the rest of this line when its end arrives.
        read_buffer_.consume(read_buffer_.size());
        if (!discarding_) {
            discarding_ = true;
            const std::uint64_t total = skipped_lines_.fetch_add(1, std::memory_order_relaxed) + 1;
            if (total == 1 || total % 64 == 0) {
                spdlog::warn("StatsReporter: agent line longer than {} bytes skipped (total={})", kMaxLineBytes, total);
            }
        }
        start_read();
        return;
    }
    if (error) {
        bool expected = false;
        // The flag is claimed only if a callback exists, and it is not reset, so one object
        // reports a close at most once. No new read starts after an error.
        if (callbacks_.on_closed && closed_reported_.compare_exchange_strong(expected, true)) {
            const std::string reason = error == asio::error::eof ? std::string("closed by the agent") : error.message();
            callbacks_.on_closed(reason, error != asio::error::eof && error != asio::error::operation_aborted);
        }
        return;
    }
    // The buffer may already hold bytes of the next line. `length` ends just after the line end,
    // so only this line is copied and consumed, and the rest waits for the next read.
    std::string line(asio::buffers_begin(read_buffer_.data()),
                     asio::buffers_begin(read_buffer_.data()) + static_cast<std::ptrdiff_t>(length));
    read_buffer_.consume(length);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (discarding_) {
        discarding_ = false;  // the tail of a skipped line
    } else {
        handle_line(line);
    }
    // Started only after the line is handled, so a single read is pending at a time.
    start_read();
}

bool is_pong_line(const std::string& line) {
    if (line.empty()) return false;
    try {
        return control_message_type(nlohmann::json::parse(line)) == "pong";
    } catch (...) {
        return false;  // not JSON, not an object, or a "type" that is not text
    }
}

void StatsReporter::handle_line(const std::string& line) {
    const std::uint64_t sent = last_ping_us_.load(std::memory_order_acquire);
    // Zero means that no ping has been sent yet, so there is no time to measure a pong against.
    if (!is_pong_line(line) || sent == 0) return;
    // Both times become doubles before the subtraction, so a clock behind `sent` gives a negative
    // sample, which is dropped below, instead of an unsigned wrap. A gap of 25,000 us makes 25 ms.
    const float sample = static_cast<float>(static_cast<double>(now_us()) - static_cast<double>(sent)) / 1000.0f;
    if (sample >= 0.0f) {
        smooth_rtt(sample);
        spdlog::trace("StatsReporter: pong rtt={:.1f}ms", sample);
    }
}

}  // namespace tw
