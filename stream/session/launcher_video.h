#pragma once
// The Launcher's video path: renderer, decoder, video socket, reassembly, the
// decode queue and the decode and render threads with their present hand-off,
// the run loop's keyframe recovery and freeze measurement, the statistics
// display and the session statistics lines. Owned by the Launcher; every
// member here outlives the threads that use it (they are joined in shutdown).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/hud_snapshot.h"
#include "media/cursor_datagram_path.h"
#include "media/cursor_feed.h"
#include "media/irenderer.h"
#include "media/ivideo_decoder.h"
#include "session/decode_queue.h"
#include "session/path_waits.h"
#include "transport/decryption.h"
#include "transport/depacketizer.h"
#include "transport/frame_loss_stats.h"
#include "transport/udp_receiver.h"

struct SDL_Window;

namespace tw {

class Launcher;
class StatsReporter;
struct ConnectionParams;

struct PresentRecord {
    gpu::Texture* texture = nullptr;
    std::uint32_t frame_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool keyframe = false;
    std::uint64_t queued_us = 0;  // 0: counts no latency
    std::uint64_t decoded_us = 0;
    // The path's own clock marks for its wait ring (0: not known).
    std::uint64_t last_datagram_us = 0;
    std::uint64_t decode_start_us = 0;
    std::uint64_t taken_us = 0;
    std::uint64_t slot_us = 0;
};

// A freeze from the loss to the first decoded keyframe after it.
struct FreezeRecord {
    std::uint64_t start_us = 0;
    std::uint64_t keyframe_complete_us = 0;
    std::uint64_t keyframe_decoded_us = 0;
    std::uint32_t keyframe_id = 0;
    std::uint64_t keyframe_bytes = 0;
    std::uint64_t media_requests = 0;
    std::uint64_t control_requests = 0;
    std::uint64_t number = 0;
};

struct LauncherVideo {
    explicit LauncherVideo(Launcher& owner) : launcher(owner), cursor_path(cursor_feed) {}

    Launcher& launcher;

    // Factories (tests may replace them before connect).
    std::function<std::unique_ptr<IRenderer>()> make_renderer;
    std::function<std::unique_ptr<IVideoDecoder>()> make_decoder;

    // Components, built by the pipeline start on the main thread.
    std::unique_ptr<IRenderer> renderer;
    std::unique_ptr<IVideoDecoder> decoder;
    std::unique_ptr<Decryption> decryption;
    std::unique_ptr<Depacketizer> depacketizer;
    CursorFeed cursor_feed;
    CursorDatagramPath cursor_path;
    std::unique_ptr<UdpReceiver> receiver;
    std::function<void(const std::uint8_t*, std::size_t)> video_datagram_handler;

    std::uint64_t frame_interval_us = 16667;
    std::uint32_t display_width = 0;  // the stream's picture size (the coded size may be larger)
    std::uint32_t display_height = 0;
    std::string direct_target_host;
    std::uint16_t direct_target_port = 0;
    std::uint16_t agent_video_port = 0;
    std::uint16_t agent_audio_port = 0;
    std::uint16_t input_port = 0;
    std::uint64_t media_start_us = 0;
    std::atomic<bool> first_media_seen{false};
    std::atomic<bool> first_keyframe_seen{false};
    std::atomic<std::uint64_t> last_direct_video_us{0};
    std::atomic<std::uint64_t> direct_video_datagrams{0};
    std::atomic<std::uint8_t> video_scale{0};

    // Decode and render hand-off.
    DecodeQueue queue;
    std::mutex handoff_mutex;
    std::condition_variable handoff_condition;
    PresentRecord handoff_slot;
    bool handoff_pending = false;
    bool handoff_stopped = false;
    std::uint64_t mailbox_overwrites = 0;  // under handoff_mutex
    std::thread decode_thread;
    std::thread render_thread;
    std::atomic<bool> render_active{false};
    std::atomic<bool> overlay_redraw{false};
    std::atomic<bool> repaint_requested{false};
    PresentRecord last_presented;  // render thread only
    bool redraw_yielding = false;  // render thread only: an overlay redraw waits for a picture on its way
    std::atomic<std::uint64_t> last_frame_us{0};
    std::uint64_t last_handoff_us = 0;  // decode thread only
    // now_us when the decode running started (0: none); the render thread
    // leaves the device to it instead of redrawing the overlay meanwhile.
    std::atomic<std::uint64_t> decode_started_us{0};
    bool gap_has_last = false;          // decode thread only
    std::uint32_t gap_last_id = 0;

    // Pipeline counters.
    std::atomic<std::uint64_t> pipeline_decoded{0};
    std::atomic<std::uint64_t> pipeline_no_output{0};
    std::atomic<std::uint64_t> pipeline_not_shown{0};
    std::atomic<std::uint64_t> pipeline_presented{0};
    std::atomic<std::uint64_t> pipeline_slot_timeouts{0};
    std::atomic<std::uint64_t> pipeline_redraw_yields{0};  // overlay redraws held back for a decode in flight
    std::atomic<std::uint64_t> queue_wait_total_us{0};
    std::atomic<std::uint64_t> queue_wait_max_us{0};
    std::atomic<std::uint64_t> queue_wait_count{0};
    std::atomic<std::uint64_t> pipeline_total_us{0};
    std::atomic<std::uint64_t> pipeline_max_us{0};
    std::atomic<std::uint64_t> pipeline_count{0};
    std::atomic<std::uint64_t> stale_logged{0};
    std::atomic<std::uint64_t> overflow_logged{0};
    std::atomic<std::uint64_t> slow_decodes{0};
    // Per shown picture: the path's waits (written by the render thread).
    PathWaitRing path_waits;

    // The newest keyframe the reassembly delivered, and when a picture of it came out.
    std::atomic<bool> keyframe_pending_decode{false};
    std::atomic<std::uint32_t> last_keyframe_id{0};
    std::atomic<std::uint64_t> last_keyframe_bytes{0};
    std::atomic<std::uint64_t> keyframe_complete_us{0};
    std::atomic<std::uint64_t> keyframe_decoded_us{0};

    // Statistics window.
    std::mutex stats_mutex;
    StatsWindow window_current;
    StatsWindow window_previous;
    bool window_started = false;
    std::uint64_t window_start_ms = 0;
    std::uint64_t prev_packets_expected = 0;  // the reassembly's totals at the last take
    std::uint64_t prev_packets_received = 0;

    // Statistics display (pipeline thread, except the snapshot under hud_mutex).
    mutable std::mutex hud_mutex;
    HudSnapshot hud;
    std::uint64_t last_publish_us = 0;
    std::uint64_t prev_direct_video_datagrams = 0;
    std::uint64_t prev_relayed_video_datagrams = 0;
    std::uint64_t prev_dropped = 0;
    std::uint64_t fps_window_us = 0;
    std::uint64_t fps_window_decoded = 0;
    bool display_ref_set = false;
    std::uint64_t display_ref_presented = 0;
    std::uint64_t display_ref_ms = 0;

    // Keyframe recovery (pipeline thread; the start sets last_control_request_ms).
    bool in_recovery = false;
    std::uint64_t recovery_start_ms = 0;
    std::uint64_t recoveries = 0;
    std::uint64_t lost_at_start = 0;
    std::atomic<std::uint64_t> last_media_request_ms{0};
    std::atomic<std::uint64_t> last_control_request_ms{0};
    std::uint64_t last_forced_ms = 0;
    std::atomic<std::uint64_t> media_requests{0};
    std::atomic<std::uint64_t> control_requests{0};
    std::uint64_t forced_requests = 0;
    std::uint64_t last_poll_us = 0;

    // Freeze measurement.
    bool freeze_armed = false;
    bool in_freeze = false;
    FreezeRecord freeze;
    std::uint64_t recovery_number = 0;
    std::uint64_t freeze_count = 0;
    std::uint64_t freeze_total_us = 0;
    std::uint64_t freeze_max_us = 0;
    std::string freeze_cause;
    FrameLossStats loss_baseline;
    std::uint64_t never_seen_baseline = 0;

    // Ten-second pipeline line.
    std::uint64_t last_pipeline_stats_us = 0;
    FrameLossStats loss_10s_baseline;
    DecoderStats decoder_baseline;

    // Session statistics lines.
    std::uint64_t last_stats_line_us = 0;
    std::uint64_t last_turn_line_us = 0;
    std::uint64_t stats_prev_direct_packets = 0;
    std::uint64_t stats_prev_relay_packets = 0;
    std::uint64_t stats_prev_presented = 0;

    // --- behaviour ---
    bool start(const ConnectionParams& params, SDL_Window* window, bool& direct_answered);
    // The start's two halves: renderer, decoder, keys, reassembly and threads
    // (false fails the start), then the video socket with its probing (false
    // when the socket cannot bind).
    bool start_decode_path(const ConnectionParams& params, SDL_Window* window,
                           const std::vector<std::uint8_t>& video_key);
    bool start_socket(const ConnectionParams& params, bool& direct_answered);
    void on_video_datagram(const std::uint8_t* data, std::size_t length, const UdpReceiver::Endpoint& sender);
    void handle_video_datagram(const std::uint8_t* data, std::size_t length);
    void note_video_datagram(const std::uint8_t* data, std::size_t length);
    void on_video_frame(std::uint32_t frame_id, std::vector<std::uint8_t>&& bytes, bool keyframe);
    void decode_thread_main();
    void render_thread_main();
    void present_picture(const PresentRecord& record);
    // A picture is on its way (a decode running for less than kRedrawYieldUs):
    // it brings the overlay with it.
    bool picture_on_its_way(std::uint64_t now) const;
    static constexpr std::uint64_t kRedrawYieldUs = 250000;
    void start_threads();  // sets render_active; decode thread first
    void stop_threads();
    void take_packet_counts(std::uint64_t& expected, std::uint64_t& received);

    // Run loop pieces (pipeline thread).
    void keyframe_recovery();
    void report_recovery(bool waiting, bool queue_dropped);
    void pipeline_statistics(std::uint64_t now_us);
    void publish_hud_snapshot(std::uint64_t now_us);
    void log_session_stats(std::uint64_t now_us);
    void log_session_summary();

    std::uint64_t relayed_video_datagrams() const;
    // The statistics reporter, once the session runs (it is created after the
    // video threads start and is not replaced while they run).
    StatsReporter* running_reporter() const;
    std::uint64_t keyframe_request_total() const { return media_requests.load() + control_requests.load(); }
};

// The port set's arithmetic helpers used by the start.
std::uint64_t reorder_window_for_fps(std::uint32_t fps);
std::int64_t elapsed_ms_between(std::uint64_t earlier_us, std::uint64_t later_us);

}  // namespace tw
