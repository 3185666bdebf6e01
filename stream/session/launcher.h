#pragma once
// One streaming session: the control connection with the agent (handshake,
// write queue, end of session), the statistics reporter, the network threads
// that run the session's I/O context, and the start and stop of the media
// pipelines in their fixed order.
#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connectivity/relay_status.h"
#include "session/audio_path_counters.h"
#include "session/client_stats.h"
#include "session/connection_params.h"
#include "session/control_handshake.h"
#include "session/handshake_settings.h"
#include "session/stun_servers.h"

struct SDL_Window;

namespace tw {

class StatsReporter;
struct LauncherVideo;
namespace ctl {
class DirectControlLink;
}
struct HudSnapshot;
namespace gpu {
class Device;
}
struct LauncherInput;
struct InputEvent;
class ClientCursorHost;
class RawInputWin;
class InputSender;
struct LauncherAudio;
struct LauncherTurn;
struct TurnFallbackSettings;
namespace audio {
class DeviceEnumerator;
}

// The TURN worker's figures that the statistics display and lines show.
struct RelayFigures {
    bool active = false;
    bool failed = false;
    std::string relay;  // relayed address
    std::string peer;
    std::string label;
    double rtt_ms = 0;
    std::uint64_t media_packets = 0;  // relayed media datagrams
    std::uint64_t video_datagrams = 0;  // relayed video datagrams
    std::uint64_t media_bytes = 0;
    std::uint64_t input_datagrams = 0;
    std::uint64_t refreshes = 0;
    std::uint64_t lifetime_s = 0;
    bool media_via_relay = false;  // given the time of the last direct video datagram
};

// Where the media pipelines and the session's workers plug into connect and
// shutdown. Each pipeline installs its own entries; an entry that is not
// installed is skipped, and the others keep their place in the order.
struct SessionStages {
    // Launcher::connect, in this order after the handshake.
    std::function<void()> await_agent_candidate;
    // Sets `direct_answered` when the direct media path answered during the start.
    std::function<bool(const ConnectionParams&, SDL_Window*, bool& direct_answered)> start_video_pipeline;
    std::function<bool(const ConnectionParams&)> start_audio_pipeline;
    std::function<bool()> start_turn_relay;
    std::function<bool(const ConnectionParams&, SDL_Window*)> start_input_pipeline;
    std::function<void()> start_candidate_reader;
    std::function<void()> start_direct_control;  // after the statistics reporter started

    // Launcher::shutdown, in this order.
    std::function<void()> stop_candidate_feed;
    std::function<void()> stop_direct_control;
    // (the statistics reporter stops here)
    std::function<void()> stop_input_sender;
    std::function<void()> stop_input_capture;
    std::function<void()> stop_audio_socket;
    std::function<void()> stop_video_socket;
    std::function<void()> stop_turn_relay;
    // (the control socket closes and the network threads are joined here)
    std::function<void()> stop_decode_render;
    std::function<void()> log_session_summary;
    std::function<void()> stop_audio_devices;  // parity summary line, player, audio decoder
    std::function<void()> stop_media_devices;  // video decoder, renderer

    // The run loop, on every turn after the session statistics: the audio
    // statistics line, then the audio parity buffer's time-outs.
    std::function<void(std::uint64_t now_us)> audio_turn;
    // The session's mute switch, applied to the player.
    std::function<void(bool muted)> set_audio_muted;

    // Statistics plumbing: each ClientStats on to the input path's link
    // statistics, and the reassembly's packet counts since the previous call.
    std::function<void(const ClientStats&)> link_stats;
    std::function<void(std::uint64_t& expected, std::uint64_t& received)> video_packet_counts;
    // What the video path's run loop and statistics use of the other
    // components (each empty when the component does not exist).
    std::function<void()> apply_late_candidates;   // run loop turn, before the input
    std::function<void()> forward_input;           // run loop turn: raw input to the input sender
    std::function<void()> media_keyframe_request;  // the keyframe request on the media path
    std::function<bool(RelayFigures&)> relay_figures;  // false: no TURN worker
    std::function<bool(std::uint64_t counts[5])> input_path_counts;  // total, mux, dedicated, relay, failed
};

class Launcher {
public:
    // Why a running session stopped.
    static constexpr std::int32_t kEndNone = 0;
    static constexpr std::int32_t kEndControlClosed = 1;
    static constexpr std::int32_t kEndWatchdog = 2;

    static constexpr std::size_t kControlQueueBound = 64;
    static constexpr int kEndSessionWaitMs = 300;
    // The handshake reply is one short line; anything longer is not an agent.
    static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

    // The direct control link, when one runs, takes every control message
    // (except "end_session") and picks the path itself.
    using DirectLinkRoute = std::function<void(const std::string& json)>;

    Launcher();
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Assigned before connect (main thread); true asks a connect in progress to give up.
    std::function<bool()> cancel_predicate;
    // How the session sees the local control relay (empty: no relay module).
    RelayLookup relay;
    // The pipelines' start and stop points.
    SessionStages stages;

    void set_handshake_settings(const HandshakeSettings& settings) { handshake_settings_ = settings; }
    const HandshakeSettings& handshake_settings() const { return handshake_settings_; }

    // Main thread; blocks through the handshake and the pipeline start-up.
    bool connect(const ConnectionParams& params, SDL_Window* window);
    // Main thread; stops everything in its fixed order. A second call does nothing.
    void shutdown();

    bool is_cancelled() const;
    bool is_running() const { return running_.load(std::memory_order_acquire); }
    std::int32_t end_reason() const { return end_reason_.load(std::memory_order_acquire); }

    // Any thread: one control message (JSON without line end).
    void send_control(const std::string& json);
    // Any thread: one line with its line feed onto the control connection's write queue.
    void queue_control_line(const std::string& line);
    // The direct control link's relay path: false when the control connection is gone.
    bool relay_control_line(const std::string& json);
    // Main thread: "end_session", waiting up to 300 ms for it to leave.
    void end_session();

    void set_direct_link_route(std::shared_ptr<const DirectLinkRoute> route);

    // Direct control link (session/launcher_direct_control.cpp, target
    // tw_session_direct_control). Fills the link's entries of `stages`; the
    // link starts only when the agent granted it and a video socket exists.
    void install_direct_control();
    void start_direct_control();
    void stop_direct_control();
    // A newest-only message the agent sent over the link (network threads).
    void on_direct_message(const std::string& json);
    // The running link, or null.
    std::shared_ptr<ctl::DirectControlLink> direct_control_link() const;

    // Statistics reporter callbacks.
    void on_client_stats(const ClientStats& stats);
    void take_video_packet_counts(std::uint64_t& expected, std::uint64_t& received);
    void on_control_closed(const std::string& reason, bool socket_error);
    void finish_control_close(const std::string& reason);
    ClientStats client_stats() const;
    std::shared_ptr<StatsReporter> stats_reporter() const { return stats_reporter_; }

    // The bit rate last asked for (the overlay's quality choice stores it before sending).
    void set_current_bitrate_kbps(std::int32_t kbps) { current_bitrate_kbps_.store(kbps, std::memory_order_release); }
    std::int32_t current_bitrate_kbps() const { return current_bitrate_kbps_.load(std::memory_order_acquire); }

    // The draw hook the render thread calls under the present lock.
    void set_draw_hook(std::function<void()> hook);
    std::mutex& present_lock() { return present_lock_; }

    // What the handshake agreed (valid after a successful connect).
    const ConnectionParams& params() const { return params_; }
    const std::vector<std::uint8_t>& video_key() const { return video_key_; }
    const std::vector<std::uint8_t>& audio_key() const { return audio_key_; }
    const std::vector<std::uint8_t>& input_key() const { return input_key_; }
    std::uint32_t effective_caps() const { return effective_caps_; }
    std::uint32_t link_epoch() const { return link_epoch_; }

    asio::io_context& io_context() { return io_; }
    std::uint64_t control_dropped_total() const { return control_dropped_total_.load(std::memory_order_relaxed); }
    std::uint64_t packets_expected_total() const { return packets_expected_total_.load(std::memory_order_relaxed); }
    std::uint64_t packets_received_total() const { return packets_received_total_.load(std::memory_order_relaxed); }
    std::size_t io_thread_count() const { return io_threads_.size(); }

    // The public STUN servers both media sockets ask (tests point them at a simulator).
    std::vector<StunServer> stun_servers = builtin_stun_servers();

    // Audio pipeline (session/launcher_audio.cpp, target tw_session_audio).
    // Fills the audio entries of `stages`; `output` stands in for this
    // machine's default audio output (tests drive a device of their own).
    void install_audio_pipeline(std::shared_ptr<audio::DeviceEnumerator> output = nullptr);
    bool start_audio_pipeline(const ConnectionParams& params);
    // The audio socket's media sink.
    void on_audio_datagram(const std::uint8_t* data, std::size_t length, const asio::ip::udp::endpoint& sender);
    // Opens, decodes and plays one audio datagram; network threads and the TURN worker's thread.
    void receive_audio(const std::uint8_t* data, std::size_t length, bool relayed);
    // What the TURN worker's media sink calls for relayed audio (nothing before the audio pipeline started).
    void deliver_audio_datagram(const std::uint8_t* data, std::size_t length, bool relayed) {
        if (audio_datagram_handler_) audio_datagram_handler_(data, length, relayed);
    }
    // Run loop: the ten-second audio statistics line (checked once a second).
    void log_audio_stats(std::uint64_t now_us);
    // Run loop: the audio parity buffer's time-outs.
    void tick_audio_parity(std::uint64_t now_us);
    void set_player_muted(bool muted);
    const AudioPathCounters& audio_counters() const { return audio_counters_; }
    LauncherAudio* audio() const { return audio_.get(); }

    // Input pipeline (session/launcher_input.cpp, target tw_session_input).
    // Fills the input entries of `stages`; the other pipelines offer their
    // parts through input_pipeline() before connect.
    void install_input_pipeline();
    LauncherInput* input_pipeline() const { return input_.get(); }
    bool start_input_pipeline(const ConnectionParams& params, SDL_Window* window);
    // Raw input records through the panel gate to the sender (main and pipeline threads).
    void forward_input(std::vector<InputEvent>& events);
    // Run loop: what the capture produced since the last call, through forward_input.
    void forward_captured_input();
    // The session window's raw input message: captures it and forwards at once (main thread).
    void on_raw_input(const void* raw_input_handle);
    // The client cursor's pointer and button records, through the gate (main thread).
    void send_pointer_event(const InputEvent& event);
    // Tells the agent every button is up, past the gate (main thread).
    void release_pointer_buttons();
    bool send_input_via_relay(const std::uint8_t* data, std::size_t length);
    // The keyframe request on the media path.
    void send_media_keyframe_request();
    // Registers the raw input devices again (after the mouse mode changed).
    void update_input_capture();
    // The overlay's panel is open (written once per event-loop turn).
    void set_panel_open(bool open);
    bool toggle_mute();
    bool muted() const;
    RawInputWin* raw_input() const;
    InputSender* input_sender() const;
    std::uint8_t held_buttons() const;
    // The session as the client cursor's host (main thread).
    ClientCursorHost& cursor_host();

    // Video pipeline (session/launcher_video.cpp, launcher_run_loop.cpp; target tw_session_video).
    // Fills the video entries of `stages`.
    void install_video_pipeline();
    // The pipeline thread's body: returns when the session stops running.
    void run_loop();
    gpu::Device* render_device() const;
    void set_video_scale(std::uint8_t mode);
    std::uint8_t video_scale() const;
    void on_window_resized(std::uint32_t width, std::uint32_t height);
    void wake_renderer();
    // The decoder's keyframe request: on the control path and the media path.
    void request_idr();
    HudSnapshot hud_snapshot() const;
    // Steady-clock microseconds of the last presented picture (0: none yet).
    std::uint64_t last_frame_us() const;
    LauncherVideo* video() const { return video_.get(); }

    // TURN fallback and candidate feed (session/launcher_turn.cpp, target
    // tw_session_turn). Fills their entries of `stages` and the input
    // pipeline's relay queue; call after the other pipelines are installed.
    // With the service's API and the built-in waits, or with `settings`.
    void install_turn_fallback();
    void install_turn_fallback(const TurnFallbackSettings& settings);
    LauncherTurn* turn() const { return turn_.get(); }
    void await_agent_candidate();
    bool start_turn_relay(const ConnectionParams& params);
    // The TURN worker's media sink (its thread): true when the datagram opened under the session's keys.
    bool on_relayed_datagram(const std::uint8_t* data, std::size_t length);
    void start_candidate_reader(const ConnectionParams& params);
    void apply_late_candidates();

    // Network threads for a machine with `hardware_threads` (0 = unknown): 2 to 4.
    static unsigned io_threads_for(unsigned hardware_threads);
    // TW_AUDIO_PARITY's words: "1", "on", "true", "yes", "enabled" in any case.
    static bool audio_parity_from_env(const char* value);

private:
    friend struct LauncherVideo;
    using Socket = asio::ip::tcp::socket;
    using Line = std::shared_ptr<const std::string>;

    // Control handshake.
    bool tcp_handshake(ConnectionParams& params);
    bool tcp_handshake_steps(ConnectionParams& params);
    AttemptOutcome handshake_attempt(const asio::ip::tcp::resolver::results_type& results,
                                     const ConnectionParams& params, bool via_relay, std::int64_t timeout_ms,
                                     std::string& reply, bool& connected);
    bool wait_for(const bool& done, std::uint64_t deadline_us, const std::function<void()>& cancel);
    bool sleep_cancellable(std::int64_t ms, std::int64_t step_ms);
    std::string local_udp_ip(Socket& socket);

    // Control write queue; everything after posting runs on control_strand_.
    void post_line(Line line);
    void enqueue_on_strand(const std::shared_ptr<Socket>& socket, Line line);
    void start_next_write(const std::shared_ptr<Socket>& socket);
    void on_write_done(const std::shared_ptr<Socket>& socket, const Line& line, const std::error_code& error);
    void close_control_socket();

    void io_thread_main(unsigned index);
    static void run_stage(const std::function<void()>& stage) {
        if (stage) stage();
    }

    // I/O.
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_guard_;
    std::vector<std::thread> io_threads_;

    // Control connection. The socket pointer is replaced only by the handshake,
    // before any other thread exists; afterwards the socket itself is touched
    // only on control_strand_.
    std::shared_ptr<Socket> control_socket_;
    asio::strand<asio::io_context::executor_type> control_strand_;
    std::deque<Line> control_queue_;  // waiting lines (strand)
    Line control_in_flight_;          // the line being written (strand)
    bool control_writing_ = false;    // (strand)
    std::atomic<bool> control_closed_{false};
    std::atomic<bool> control_open_{false};
    std::atomic<std::uint64_t> control_dropped_total_{0};
    // The error of a failed write, and the reader's plain end waiting for the
    // write in flight to tell whether it took a reset. (strand)
    std::error_code control_write_error_;
    std::optional<std::string> control_close_pending_;

    std::uint32_t link_epoch_ = 0;
    mutable std::mutex direct_link_mutex_;
    std::shared_ptr<const DirectLinkRoute> direct_link_;
    std::shared_ptr<ctl::DirectControlLink> direct_control_;  // under direct_link_mutex_

    ConnectionParams params_;
    std::vector<std::uint8_t> video_key_;
    std::vector<std::uint8_t> audio_key_;
    std::vector<std::uint8_t> input_key_;
    bool direct_answered_ = false;

    std::shared_ptr<StatsReporter> stats_reporter_;

    std::atomic<std::uint64_t> packets_expected_total_{0};
    std::atomic<std::uint64_t> packets_received_total_{0};
    std::atomic<std::int32_t> current_bitrate_kbps_{0};

    std::atomic<bool> running_{false};
    std::atomic<bool> shutting_down_{false};
    std::atomic<std::int32_t> end_reason_{kEndNone};

    std::mutex end_session_mutex_;
    std::condition_variable end_session_condition_;
    Line end_session_pending_;
    bool end_session_written_ = false;

    std::uint32_t effective_caps_ = 0;

    std::mutex present_lock_;
    std::function<void()> draw_hook_;

    HandshakeSettings handshake_settings_ = HandshakeSettings::defaults();

    // Audio pipeline: set while connecting, before any thread that calls it exists.
    AudioPathCounters audio_counters_;
    std::function<void(const std::uint8_t*, std::size_t, bool relayed)> audio_datagram_handler_;
    std::shared_ptr<LauncherAudio> audio_;

    // Input pipeline.
    std::shared_ptr<LauncherInput> input_;
    std::shared_ptr<ClientCursorHost> cursor_host_;

    // Video pipeline.
    std::shared_ptr<LauncherVideo> video_;

    // TURN fallback and candidate feed.
    std::shared_ptr<LauncherTurn> turn_;
};

}  // namespace tw
