/*
 * Runs one session from handshake to teardown. connect() does the handshake, starts the pipelines
 * through optional stage hooks and spawns the network threads last. From then on the control
 * socket is worked on the strand, and the statistics reporter calls back for control lines, packet
 * counts and the end of the connection. Losing that connection only records a reason and clears
 * running_; the teardown is left to shutdown(), which stops the senders and sockets, joins the
 * network threads and then stops decoding and the devices.
 */
#include "session/launcher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>

#include <sodium.h>
#include <spdlog/spdlog.h>

#include "common/log_text.h"
#include "session/stats_reporter.h"

namespace tw {

Launcher::Launcher() : control_strand_(asio::make_strand(io_)) {
    // sodium_init() returns 1 when the library is already initialised, so only a negative value is
    // a failure.
    if (sodium_init() < 0) spdlog::critical("Launcher: libsodium init failed");
}

Launcher::~Launcher() {
    shutdown();
    // Release the reporter before the I/O context it runs on.
    stats_reporter_.reset();
}

unsigned Launcher::io_threads_for(unsigned hardware_threads) {
    return std::clamp(hardware_threads, 2u, 4u);
}

bool Launcher::audio_parity_from_env(const char* value) {
    if (value == nullptr || *value == '\0') return false;
    static constexpr const char* kWords[] = {"1", "on", "true", "yes", "enabled"};
    const auto matches = [](const std::string& text) {
        return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return text == w; });
    };
    std::string text(value);
    if (matches(text)) return true;
    // Lower-cases ASCII letters without using the locale. The longest word has 7 characters, so a
    // text beyond the 15-character bound cannot match anyway.
    for (std::size_t i = 0; i < text.size() && i < 15; ++i) {
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
    }
    return matches(text);
}

bool Launcher::is_cancelled() const {
    // Checked first, so the predicate is no longer asked once shutdown has begun.
    if (shutting_down_.load(std::memory_order_acquire)) return true;
    return cancel_predicate && cancel_predicate();
}

bool Launcher::connect(const ConnectionParams& params, SDL_Window* window) {
    params_ = params;
    // The environment can only switch parity on; it cannot override a true in the parameters.
    params_.audio_parity = params.audio_parity || audio_parity_from_env(std::getenv("TW_AUDIO_PARITY"));

    control_closed_.store(false, std::memory_order_release);
    current_bitrate_kbps_.store(static_cast<std::int32_t>(params_.bitrate_kbps), std::memory_order_release);

    // These two only choose the log line; the handshake gets params_ itself.
    const std::string& host = params_.control_host.empty() ? params_.host : params_.control_host;
    const std::uint16_t port = params_.relay_port != 0 ? params_.relay_port : params_.control_port;
    if (host == params_.host && port == params_.control_port) {
        spdlog::info("Launcher: connecting to {}:{}", host, port);
    } else {
        spdlog::info("Launcher: connecting via the relay proxy {}:{} (agent {}:{})", host, port, params_.host,
                     params_.control_port);
    }

    if (!tcp_handshake(params_)) {
        spdlog::error("Launcher: TCP handshake failed");
        return false;
    }

    run_stage(stages.await_agent_candidate);

    direct_answered_ = false;
    // Video is the one pipeline the session cannot do without: audio, relay and input may fail
    // below and connect still succeeds. Returning false here does not undo the earlier stages;
    // that is left to shutdown(), which the destructor also calls.
    if (stages.start_video_pipeline && !stages.start_video_pipeline(params_, window, direct_answered_)) {
        spdlog::error("Launcher: video pipeline failed to start");
        return false;
    }

    if (params_.no_audio) {
        spdlog::info("Launcher: audio off (--no-audio)");
    } else if (stages.start_audio_pipeline && !stages.start_audio_pipeline(params_)) {
        spdlog::warn("Launcher: audio pipeline failed (continuing without audio)");
    }

    if (stages.start_turn_relay && stages.start_turn_relay()) {
        spdlog::info("Launcher: TURN relay set up as the {}", direct_answered_
                                                                   ? "standby (media starts direct)"
                                                                   : "fallback (the direct path did not answer)");
    }

    if (stages.start_input_pipeline && !stages.start_input_pipeline(params_, window)) {
        spdlog::warn("Launcher: input pipeline failed (continuing without input)");
    }

    run_stage(stages.start_candidate_reader);

    spdlog::debug("Launcher: starting stats reporter");
    if (stats_reporter_) stats_reporter_->stop();
    stats_reporter_ = create_stats_reporter(io_, control_strand_);
    stats_reporter_->set_control_socket(control_socket_);
    stats_reporter_->set_callbacks(StatsReporter::Callbacks{
        [this](const std::string& line) { send_control(line); },
        [this](const ClientStats& stats) { on_client_stats(stats); },
        [this](std::uint64_t& expected, std::uint64_t& received) { take_video_packet_counts(expected, received); },
        [this](const std::string& reason, bool socket_error) { on_control_closed(reason, socket_error); },
    });

    // Set before the reporter and the threads start. A control connection that closes early clears
    // running_, and storing true after that would hide the end of the session.
    running_.store(true, std::memory_order_release);
    stats_reporter_->start();

    run_stage(stages.start_direct_control);

    work_guard_.reset();
    // Keeps io_.run() from returning whenever no handler is pending; without it the network
    // threads could exit during a quiet moment.
    work_guard_.emplace(asio::make_work_guard(io_));
    // The handshake ran the context itself and may have left it stopped.
    io_.restart();
    const unsigned count = io_threads_for(std::thread::hardware_concurrency());
    spdlog::debug("Launcher: starting {} ASIO IO threads", count);
    for (unsigned i = 0; i < count; ++i) io_threads_.emplace_back([this, i] { io_thread_main(i); });

    spdlog::info("Launcher: session active ({}x{} @ {}fps, codec={})", params_.width, params_.height, params_.fps,
                 params_.codec);
    return true;
}

void Launcher::io_thread_main(unsigned index) {
    spdlog::debug("Launcher: IO thread {} started", index);
    // An exception leaving a thread's function would terminate the process. Caught here, it ends
    // only this thread, and the others go on running the context.
    try {
        io_.run();
    } catch (const std::exception& e) {
        spdlog::critical("Launcher: IO thread {} exception: {}", index, e.what());
    } catch (...) {
        spdlog::critical("Launcher: IO thread {} unknown exception", index);
    }
    spdlog::debug("Launcher: IO thread {} exited", index);
}

void Launcher::shutdown() {
    // The exchange lets exactly one caller through. A concurrent second caller returns at once,
    // possibly before the teardown is complete.
    if (shutting_down_.exchange(true, std::memory_order_acq_rel)) return;
    spdlog::info("Launcher: shutdown requested");
    running_.store(false, std::memory_order_release);

    run_stage(stages.stop_candidate_feed);

    {
        // The route goes before the link behind it is stopped. The lock ends with this block
        // because the same mutex guards direct_control_, and a std::mutex cannot be taken twice by
        // one thread.
        std::lock_guard<std::mutex> lock(direct_link_mutex_);
        direct_link_.reset();
    }
    run_stage(stages.stop_direct_control);

    if (stats_reporter_) stats_reporter_->stop();
    run_stage(stages.stop_input_sender);
    run_stage(stages.stop_input_capture);
    run_stage(stages.stop_audio_socket);
    run_stage(stages.stop_video_socket);
    run_stage(stages.stop_turn_relay);

    // Has to come before io_.stop(), since the close is normally posted to the strand and needs a
    // running network thread.
    close_control_socket();

    work_guard_.reset();
    io_.stop();
    for (std::thread& t : io_threads_) {
        // Skips threads that close_control_socket() already joined, and the calling thread, which
        // cannot join itself.
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }

    // The network threads are joined by now, so none of them can still hand data to the decoders
    // and devices stopped from here on.
    run_stage(stages.stop_decode_render);
    run_stage(stages.log_session_summary);
    run_stage(stages.stop_audio_devices);
    run_stage(stages.stop_media_devices);

    spdlog::info("Launcher: shutdown complete");
}

void Launcher::close_control_socket() {
    // The session is over: nothing more is queued, and a write cut short by the
    // close is not reported as a send error.
    control_closed_.store(true, std::memory_order_release);
    control_open_.store(false, std::memory_order_release);
    const std::shared_ptr<Socket> socket = control_socket_;
    if (!socket) return;
    // The captured pointer keeps the socket alive even if the posted close runs late. The
    // is_open() test makes a second call do nothing.
    const auto close = [socket] {
        std::error_code ignored;
        if (socket->is_open()) {
            socket->shutdown(Socket::shutdown_both, ignored);
            socket->close(ignored);
        }
    };
    // Without a running thread, as after a failed connect, a posted close would never execute, so
    // the socket is closed directly.
    const bool threads_running = std::any_of(io_threads_.begin(), io_threads_.end(),
                                             [](const std::thread& t) { return t.joinable(); });
    if (threads_running) {
        // The socket belongs to the strand while the network threads run.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> closed = done->get_future();
        asio::post(control_strand_, [close, done] {
            close();
            done->set_value();
        });
        // The wait is bounded so that a blocked network thread cannot hang it. On a time-out the
        // context is stopped and the threads joined first, so the direct close below does not race
        // with the strand.
        if (closed.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return;
        spdlog::warn("Launcher: control socket close did not run on the network threads; closing after they stop");
        work_guard_.reset();
        io_.stop();
        for (std::thread& t : io_threads_) {
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        }
    }
    close();
}

void Launcher::on_client_stats(const ClientStats& stats) {
    if (stages.link_stats) stages.link_stats(stats);
}

void Launcher::take_video_packet_counts(std::uint64_t& expected, std::uint64_t& received) {
    expected = 0;
    received = 0;
    if (!stages.video_packet_counts) return;
    stages.video_packet_counts(expected, received);
    // The hook gives counts since its previous call, so they are summed: 100 and then 50 expected
    // make 150. Each call uses up the counts, and a second consumer would split them with the
    // reporter.
    packets_expected_total_.fetch_add(expected, std::memory_order_relaxed);
    packets_received_total_.fetch_add(received, std::memory_order_relaxed);
}

// On the control strand (the reader's end of the connection). A reset reaches
// only one call on the socket: when a write took it, the read sees a plain end
// or, once the writer closed the socket, a stopped read.
void Launcher::on_control_closed(const std::string& reason, bool socket_error) {
    // The most specific cause wins: the reader's own socket error, then the error of an earlier
    // failed write, and only then the plain end.
    if (socket_error) return finish_control_close(reason);
    if (control_write_error_) return finish_control_close(control_write_error_.message());
    if (control_writing_) {
        // The write in flight decides: its own error, or the reader's end.
        control_close_pending_ = reason;
        std::error_code ignored;
        if (control_socket_) control_socket_->cancel(ignored);  // a write still waiting ends now
        return;
    }
    finish_control_close(reason);
}

void Launcher::finish_control_close(const std::string& reason) {
    spdlog::warn("Launcher: control channel closed ({}) - ending the session", escape_log_text(reason));
    control_closed_.store(true, std::memory_order_release);
    std::int32_t none = kEndNone;
    // Only the first reason is kept: if kEndWatchdog is already stored, the exchange fails and
    // leaves it. The reason is written before running_ is cleared, so a thread that sees the
    // session stopped also sees why.
    end_reason_.compare_exchange_strong(none, kEndControlClosed, std::memory_order_acq_rel);
    running_.store(false, std::memory_order_release);
}

ClientStats Launcher::client_stats() const {
    // Before connect has created a reporter this gives default figures.
    return stats_reporter_ ? stats_reporter_->current() : ClientStats{};
}

void Launcher::set_draw_hook(std::function<void()> hook) {
    // The render thread calls the hook under this lock, so once this returns the old hook is no
    // longer running. The caller must not hold present_lock() already.
    std::lock_guard<std::mutex> lock(present_lock_);
    draw_hook_ = std::move(hook);
}

void Launcher::set_direct_link_route(std::shared_ptr<const DirectLinkRoute> route) {
    std::lock_guard<std::mutex> lock(direct_link_mutex_);
    // A thread that copied the old pointer keeps that route alive until it is done with it.
    direct_link_ = std::move(route);
}

}  // namespace tw
