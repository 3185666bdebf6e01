// The video pipeline's start, its datagram path and the decode and render
// threads.
#include "session/launcher_video.h"

#include <SDL2/SDL.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "common/first_frame_timeline.h"
#include "common/thinned_warnings.h"
#include "media/d3d11_renderer.h"
#include "media/dxva2_decoder.h"
#include "platform/clock/clock.h"
#include "platform/sdl/thread_storage.h"
#include "session/client_punch.h"
#include "session/control_messages.h"
#include "session/launcher.h"
#include "session/port_set.h"
#include "session/stats_reporter.h"
#include "session/video_frame_tap.h"
#include "transport/media_header.h"

namespace tw {

namespace {

// Carries video from datagrams to the window. start builds renderer, decoder and depacketizer,
// starts the decode and render threads, and then opens and probes the socket. Direct and relayed
// datagrams meet in video_datagram_handler; completed frames go through a bounded queue to the
// decode thread, which leaves pictures in a one-place slot for the render thread. handoff_mutex
// guards that slot, and the Launcher's present_lock_ guards drawing, resizing and scaling. Threads
// have to be stopped before the decoder and renderer are shut down.
std::uint64_t steady_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A failed exchange reloads seen, so the loop ends as soon as another thread has stored something
// at least as large. With 50 stored and 70 offered, a rival's 80 makes the exchange fail, and 80
// stays.
void atomic_max(std::atomic<std::uint64_t>& target, std::uint64_t value) {
    std::uint64_t seen = target.load(std::memory_order_relaxed);
    while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// now_us of the datagram this thread is handing to the reassembly (0: none):
// a frame the datagram completes is pushed into the decode queue inside that
// call, and takes it as the time of its last datagram.
thread_local std::uint64_t t_datagram_us = 0;

// Restores the earlier value rather than 0, so scopes can nest: on_video_datagram opens one and
// handle_video_datagram another inside it. Copies are barred because a second destructor would
// write the old value back at the wrong moment.
struct DatagramClock {
    explicit DatagramClock(std::uint64_t t) : previous(t_datagram_us) { t_datagram_us = t; }
    ~DatagramClock() { t_datagram_us = previous; }
    DatagramClock(const DatagramClock&) = delete;
    DatagramClock& operator=(const DatagramClock&) = delete;
    std::uint64_t previous;
};

}  // namespace

// Two and a half frame intervals in microseconds, held between 30 and 80 ms. 60 fps gives 41666;
// 30 fps gives 83333, cut to 80000; 120 fps gives 20833, raised to 30000. An unknown rate of 0
// takes 40000 and avoids the division by zero.
std::uint64_t reorder_window_for_fps(std::uint32_t fps) {
    if (fps == 0) return 40000;
    return std::clamp<std::uint64_t>(5000000ull / (2ull * fps), 30000, 80000);
}

// A time of 0 means the event has not happened; that or a reversed pair gives -1, so a real 0 ms
// stays distinct. Fractions are cut: 1000000 to 1250900 is 250 ms.
std::int64_t elapsed_ms_between(std::uint64_t earlier_us, std::uint64_t later_us) {
    if (earlier_us == 0 || later_us == 0 || later_us < earlier_us) return -1;
    return static_cast<std::int64_t>((later_us - earlier_us) / 1000);
}

// ---- Launcher entry points ----------------------------------------------------

void Launcher::install_video_pipeline() {
    // set_video_scale may have created the object already; it is kept, together with the scale
    // chosen. The hooks hold a plain pointer, so video_ must stay in place for as long as they can
    // be called.
    if (!video_) video_ = std::make_shared<LauncherVideo>(*this);
    LauncherVideo* v = video_.get();
    stages.start_video_pipeline = [v](const ConnectionParams& p, SDL_Window* w, bool& direct) {
        return v->start(p, w, direct);
    };
    stages.stop_video_socket = [v] {
        if (v->receiver) v->receiver->stop();
    };
    stages.stop_decode_render = [v] { v->stop_threads(); };
    stages.log_session_summary = [v] { v->log_session_summary(); };
    // Has to run after stop_decode_render, because both threads use these devices until they are
    // joined.
    stages.stop_media_devices = [v] {
        if (v->decoder) v->decoder->shutdown();
        if (v->renderer) v->renderer->shutdown();
    };
    stages.video_packet_counts = [v](std::uint64_t& e, std::uint64_t& r) { v->take_packet_counts(e, r); };
}

gpu::Device* Launcher::render_device() const {
    return video_ && video_->renderer ? video_->renderer->device() : nullptr;
}

void Launcher::set_video_scale(std::uint8_t mode) {
    // A scale set before the pipeline is installed is stored here and reaches the renderer when
    // start_decode_path creates it.
    if (!video_) video_ = std::make_shared<LauncherVideo>(*this);
    video_->video_scale.store(mode);
    {
        std::lock_guard<std::mutex> lock(present_lock_);
        if (video_->renderer) video_->renderer->set_scale_mode(mode);
    }
    if (video_->render_active.load()) {
        // Asks the render thread to draw the last picture again, so the new scale shows even when
        // no new frame arrives.
        video_->repaint_requested.store(true);
        std::lock_guard<std::mutex> lock(video_->handoff_mutex);
        video_->handoff_condition.notify_all();
    }
}

std::uint8_t Launcher::video_scale() const { return video_ ? video_->video_scale.load() : 0; }

void Launcher::on_window_resized(std::uint32_t width, std::uint32_t height) {
    if (!video_) return;
    // Keeps the resize from falling between the render and present of a picture, which hold the
    // same lock.
    std::lock_guard<std::mutex> lock(present_lock_);
    if (video_->renderer) video_->renderer->resize(width, height);
}

void Launcher::wake_renderer() {
    if (!video_ || !video_->render_active.load()) return;
    // The flag asks for the overlay to be drawn over the last picture, for changes that come
    // between frames. It is set before the wake-up so that the woken thread finds it.
    video_->overlay_redraw.store(true);
    std::lock_guard<std::mutex> lock(video_->handoff_mutex);
    video_->handoff_condition.notify_all();
}

void Launcher::request_idr() {
    // The request goes out as a control message and, when a hook is installed, by the media path
    // as well.
    send_control(request_idr_message());
    if (stages.media_keyframe_request) stages.media_keyframe_request();
}

HudSnapshot Launcher::hud_snapshot() const {
    if (!video_) return {};
    // Returns a copy made under the lock, so the caller can read it without holding anything.
    std::lock_guard<std::mutex> lock(video_->hud_mutex);
    return video_->hud;
}

std::uint64_t Launcher::last_frame_us() const { return video_ ? video_->last_frame_us.load() : 0; }

// The reporter's pointer is read once running_ is seen as true; before that, or after the session
// stops, callers get null and skip their statistics.
StatsReporter* LauncherVideo::running_reporter() const {
    return launcher.running_.load(std::memory_order_acquire) ? launcher.stats_reporter_.get() : nullptr;
}

// ---- start ----------------------------------------------------------------------

bool LauncherVideo::start(const ConnectionParams& params, SDL_Window* window, bool& direct_answered) {
    spdlog::debug("Launcher: start_video_pipeline {}x{}", params.width, params.height);
    first_frame_timeline().reset();
    // The decode path comes first so that the first datagram finds a depacketizer, a queue and
    // running threads. If the socket then fails, the threads are stopped here, while the decoder
    // and renderer are left to the stop_media_devices hook.
    if (!start_decode_path(params, window, launcher.video_key_)) return false;
    if (!start_socket(params, direct_answered)) {
        // Without its socket no picture can ever arrive: the start fails now
        // instead of leaving a session that looks alive until the watchdog.
        stop_threads();
        return false;
    }
    return true;
}

// The renderer is first because the decoder is initialized on its device. The threads start as the
// last step, so a false return leaves none running.
bool LauncherVideo::start_decode_path(const ConnectionParams& params, SDL_Window* window,
                                      const std::vector<std::uint8_t>& video_key) {
    Launcher& l = launcher;

    std::unique_ptr<IRenderer> r = make_renderer ? make_renderer() : std::make_unique<D3d11Renderer>();
    int ww = 0, wh = 0;
    if (window) SDL_GetWindowSize(window, &ww, &wh);
    // The drawing size is the window's; without a window, or when SDL reports 0, the stream's size
    // is used.
    const std::uint32_t width = ww < 1 ? params.width : static_cast<std::uint32_t>(ww);
    const std::uint32_t height = wh < 1 ? params.height : static_cast<std::uint32_t>(wh);
    if (!r->initialize(window, width, height)) {
        spdlog::error("Launcher: D3d11Renderer::initialize failed");
        return false;
    }
    spdlog::debug("Launcher: D3D11 renderer initialized");
    gpu::Device* device = r->device();
    r->set_scale_mode(video_scale.load());
    {
        // Published once it is initialized and scaled, under the lock that resizing and scale
        // changes take, so they find either no renderer or a ready one.
        std::lock_guard<std::mutex> lock(l.present_lock_);
        renderer = std::move(r);
    }

    std::unique_ptr<IVideoDecoder> d = make_decoder ? make_decoder() : std::make_unique<Dxva2Decoder>();
    if (!d->initialize(static_cast<std::uint8_t>(params.codec), params.width, params.height, device)) {
        spdlog::error("Launcher: Dxva2Decoder::initialize failed");
        return false;
    }
    spdlog::debug("Launcher: DXVA2 decoder initialized ({})", d->name());
    // 60 fps gives 16666 us. A rate of 0 counts as 1 fps and gives a full second instead of a
    // division by zero.
    const std::uint64_t per_frame = 1000000ull / std::max<std::uint32_t>(params.fps, 1);
    if (auto* dx = dynamic_cast<Dxva2Decoder*>(d.get())) {
        {
            std::lock_guard<std::mutex> lock(dx->mutex());
            // Ten times the microseconds is the duration in units of 100 ns: 16666 becomes 166660.
            if (per_frame != 0) dx->sample_duration = 10 * per_frame;
        }
        // Lets the decoder ask for a keyframe itself, through the same two ways as other requests.
        dx->on_idr_request = [&l] { l.request_idr(); };
    }
    decoder = std::move(d);

    decryption = make_decryption();
    // Without the video key no frame could be opened, so this failure ends the start. The key is
    // set before the depacketizer is built on this object.
    if (!decryption->set_key(video_key.data(), video_key.size())) {
        spdlog::error("Launcher: video decryption key setup failed");
        return false;
    }
    depacketizer = std::make_unique<Depacketizer>(*decryption);

    // The cursor path gets a decryption object of its own when the client cursor is in effect. A
    // refused key there leaves out the cursor and the video goes on.
    if ((l.effective_caps_ & kFlagClientCursor) != 0) {
        auto cursor = make_decryption();
        // Cursor datagrams are sealed with the video key too.
        if (cursor->set_key(video_key.data(), video_key.size())) cursor_path.set_decryption(std::move(cursor));
    }

    depacketizer->set_reorder_window(reorder_window_for_fps(params.fps));
    // Called from inside push, on the thread that delivers the datagram completing the frame. It
    // must be in place before the socket can deliver anything.
    depacketizer->frame_sink = [this](std::uint32_t id, std::vector<std::uint8_t>&& bytes, bool key) {
        on_video_frame(id, std::move(bytes), key);
    };

    frame_interval_us = per_frame;
    display_width = params.width;
    display_height = params.height;
    // Started after the decoder, frame interval and display size are set, because the decode
    // thread reads them without a lock.
    start_threads();
    spdlog::info(
        "Launcher: video pipeline threads started (queue bound {} frames / {} ms, frame interval {} us, latest-wins "
        "present)",
        queue.frame_bound, queue.time_bound_us / 1000, frame_interval_us);
    return true;
}

// Fails when the port cannot be opened. A missing STUN mapping or an unanswered probe is no
// failure: the session goes on, and direct_answered tells the caller whether the direct path
// replied.
bool LauncherVideo::start_socket(const ConnectionParams& params, bool& direct_answered) {
    Launcher& l = launcher;

    const PortSet ports = make_port_set(params);
    receiver = UdpReceiver::open(l.io_, ports.video);
    if (!receiver) {
        spdlog::error("Launcher: video UDP receiver could not open port {}", ports.video);
        return false;
    }
    spdlog::debug("Launcher: video UDP receiver on port {} (control {})", ports.video, params.control_port);
    receiver->set_probe_token(l.video_key_.data(), l.video_key_.size());
    receiver->set_peer_nat_profile(params.candidate_nat);
    const NatProfile& agent_nat = params.candidate_nat;
    if (agent_nat.base != 0) {
        // Chooses the wording of the log line and nothing else; the receiver was given the profile
        // above.
        const bool window_ok = agent_nat.kind == 3 || agent_nat.kind == 4 || agent_nat.kind == 5;
        spdlog::info("Launcher: agent NAT profile {} (delta={} range={}..{}) — {}", nat_kind_name(agent_nat.kind),
                     agent_nat.delta, agent_nat.minimum, agent_nat.maximum,
                     window_ok ? "predicted window allowed" : "exact endpoint only");
    }

    std::string public_address;
    std::uint16_t public_port = 0;
    NatProfile measured{};
    // The lookup goes through the video socket itself, because a NAT mapping belongs to the local
    // port it was made from. Another socket would learn an address that does not lead here.
    if (!receiver || !stun_nat_profile(*receiver, l.stun_servers, public_address, public_port, measured, 300)) {
        spdlog::warn("Launcher: no STUN mapping on the video socket — client_punch is skipped");
    }
    if (!public_address.empty() && public_port != 0) {
        spdlog::info("Launcher: video socket STUN srflx is {}:{} (nat={}) — requesting bidirectional punch",
                     public_address, public_port, nat_kind_name(measured.kind));
        // Tells the agent where this socket appears from outside, so that it can send towards it
        // while this side probes.
        l.send_control(client_punch_message(public_address, public_port, 0, nat_profile_json(measured)));
    }

    const bool has_candidate = !params.candidate_ip.empty();
    const std::string host = has_candidate ? params.candidate_ip : params.host;
    // A candidate without a port keeps its address and takes the agent's default video port.
    const std::uint16_t port = has_candidate && params.candidate_port != 0 ? params.candidate_port : ports.agent_video;
    // Remembered so that a candidate learned later can be compared with the target in use and
    // replace it. The ports stored below let audio and input follow.
    direct_target_host = host;
    direct_target_port = port;
    agent_video_port = ports.agent_video;
    agent_audio_port = ports.agent_audio;
    input_port = ports.input;
    spdlog::info("Launcher: probing {}:{} ({})", host, port,
                 !has_candidate ? "connect-info host, no candidate yet"
                                : (params.candidate_is_direct ? "agent direct candidate"
                                                              : "agent ICE candidate (unlabelled)"));
    bool answered = false;
    if (receiver) {
        std::int64_t elapsed = 0;
        answered = receiver->direct_probe(host, port, elapsed);
        if (answered) {
            spdlog::info("Launcher: direct P2P answered in {} ms — media starts direct (the TURN relay stands by)",
                         elapsed);
        } else {
            spdlog::warn("Launcher: direct probe got no answer in {} ms — trying the two-sided coordinated fallback",
                         elapsed);
            // Tried after the plain probe went unanswered. The callback sends the agent the source
            // ports to aim at and returns false once the control channel is closed, as the list
            // could no longer be delivered.
            answered = receiver->coordinated_fallback(
                host, port, [&l](const std::string& address, const std::vector<std::uint16_t>& ports_out) {
                    if (l.control_closed_.load(std::memory_order_acquire)) return false;
                    nlohmann::json j;
                    j["ip"] = address;
                    j["ports"] = ports_out;
                    j["type"] = "client_probe_sources";
                    l.send_control(j.dump());
                    return true;
                });
            if (answered) {
                spdlog::info(
                    "Launcher: coordinated fallback answered — media starts direct from an agent-probed source port");
            } else {
                spdlog::warn(
                    "Launcher: coordinated fallback got no answer — the probe loop keeps searching in the background");
            }
        }
    }

    // Set before the receiver starts, since its sink calls it. Relayed datagrams enter through the
    // same handler.
    video_datagram_handler = [this](const std::uint8_t* data, std::size_t length) {
        handle_video_datagram(data, length);
    };
    media_start_us = now_us();
    if (receiver) {
        receiver->set_media_sink([this](const std::uint8_t* data, std::size_t length,
                                        const UdpReceiver::Endpoint& sender) { on_video_datagram(data, length, sender); });
        receiver->start();
        // Runs whether or not a probe was answered, so a direct path can still be found after the
        // start.
        if (!host.empty() && port != 0) receiver->start_probe_loop(host, port, 50);
    }

    // Sent after the receiver is running, so that the keyframe it brings has somewhere to arrive.
    // Decoding can begin with a keyframe but not with a frame that refers to earlier ones.
    l.send_control(request_idr_message());
    spdlog::info("Launcher: sent initial IDR request to agent");
    last_control_request_ms.store(now_us() / 1000);

    direct_answered = answered;
    spdlog::info("Launcher: video pipeline started");
    return true;
}

// ---- datagrams --------------------------------------------------------------------

void LauncherVideo::on_video_datagram(const std::uint8_t* data, std::size_t length,
                                      const UdpReceiver::Endpoint& sender) {
    // The level is tested first so that the sender's address is not turned into text for each
    // datagram when tracing is off.
    if (spdlog::should_log(spdlog::level::trace)) {
        spdlog::trace("Launcher: video packet {} bytes from {}:{}", length, sender.address().to_string(),
                      sender.port());
    }
    const std::uint64_t t = now_us();
    // Relayed datagrams do not pass through this method, so this time and the count below describe
    // the direct path alone. The fallback reads the time to decide whether that path is working.
    last_direct_video_us.store(t, std::memory_order_relaxed);
    direct_video_datagrams.fetch_add(1, std::memory_order_relaxed);
    DatagramClock clock(t);
    if (video_datagram_handler) video_datagram_handler(data, length);
}

// Direct and relayed datagrams both arrive here, on their own threads. Kind 3 goes to the cursor
// path and the rest to the depacketizer, including data whose header could not be parsed, which
// push has to judge.
void LauncherVideo::handle_video_datagram(const std::uint8_t* data, std::size_t length) {
    MediaHeader header;
    const bool has_header = parse_media_header(data, length, header);
    if (has_header && header.kind == 3) {
        // Counted and opened (or ignored without the client cursor) by the cursor path.
        cursor_path.on_datagram(data, length);
        return;
    }
    note_video_datagram(data, length);
    if (!depacketizer) return;
    // Relayed datagrams come without the socket's arrival time.
    DatagramClock clock(t_datagram_us != 0 ? t_datagram_us : now_us());
    const bool stored = depacketizer->push(data, length);
    // A packet is reported after the depacketizer has stored it. Repair packets are left out, so
    // the figures are about the frame's own packets.
    if (stored && has_header && !header.is_repair()) {
        if (StatsReporter* reporter = running_reporter()) {
            reporter->note_video_packet(header.frame_id, header.packet_count);
        }
    }
}

// Marks the first video datagram and the first keyframe datagram. Once the keyframe has been seen,
// a call costs one atomic load.
void LauncherVideo::note_video_datagram(const std::uint8_t* data, std::size_t length) {
    if (first_keyframe_seen.load(std::memory_order_acquire)) return;
    MediaHeader header;
    if (data == nullptr || !parse_media_header(data, length, header) || header.kind != 1) return;
    const std::uint64_t t = now_us();
    // The exchange lets one thread alone record and log the event, even if a direct and a relayed
    // datagram come together.
    if (!first_media_seen.exchange(true)) {
        first_frame_timeline().first_datagram_us.store(t);
        const std::uint64_t since = media_start_us != 0 && media_start_us <= t ? (t - media_start_us) / 1000 : 0;
        spdlog::info(
            "Video: first media datagram (frame {}, {}B) — {} ms after the socket started; the agent's stream is "
            "reaching this host",
            header.frame_id, length, since);
    }
    // The first datagram of all can also be this one; then both messages appear and the second
    // reports 0 ms.
    if (header.is_keyframe() && !first_keyframe_seen.exchange(true)) {
        first_frame_timeline().first_keyframe_us.store(t);
        spdlog::info(
            "Video: first KEYFRAME datagram (frame {}, packet {}/{}) — {} ms after the first media datagram; the "
            "decoder can start",
            header.frame_id, header.packet_index, header.packet_count,
            elapsed_ms_between(first_frame_timeline().first_datagram_us.load(), t));
    }
}

// Gives what was added since the previous call, so taking the figures uses them up. If the
// expected total goes from 1000 to 1300, this call returns 300 and the next starts from 1300. A
// second regular caller would split the figures with the first.
void LauncherVideo::take_packet_counts(std::uint64_t& expected, std::uint64_t& received) {
    expected = 0;
    received = 0;
    if (!depacketizer) return;
    // Guards the previous totals and window_current, to which the decode thread also adds.
    std::lock_guard<std::mutex> lock(stats_mutex);
    const std::uint64_t e = depacketizer->packets_expected.load();
    const std::uint64_t r = depacketizer->packets_received.load();
    expected = e - prev_packets_expected;
    received = r - prev_packets_received;
    prev_packets_expected = e;
    prev_packets_received = r;
    window_current.packets_expected += expected;
    window_current.packets_received += received;
}

// ---- decode queue and threads -----------------------------------------------------

void LauncherVideo::on_video_frame(std::uint32_t id, std::vector<std::uint8_t>&& bytes, bool keyframe) {
    // The tap, and the size stored below, need the bytes before they are moved into the queue.
    tap_video_frame(id, bytes, keyframe);
    if (keyframe) {
        last_keyframe_id.store(id);
        last_keyframe_bytes.store(bytes.size());
        keyframe_complete_us.store(now_us());
        // Raised after the id and before the push: the decode thread may finish this frame at once
        // and must find both.
        keyframe_pending_decode.store(true);
    }
    // The last field is the arrival time of the datagram that completed the frame, or 0 if the
    // frame was completed outside a datagram call.
    QueuedFrame frame{std::move(bytes), id, keyframe, 0, t_datagram_us};
    const QueuePushResult pushed = queue.push(std::move(frame), now_us());
    switch (pushed.result) {
        case QueuePush::stale: {
            // The running total goes into the thinned message, so the log shows how many were
            // dropped though few lines are written.
            const std::uint64_t n = stale_logged.fetch_add(1) + 1;
            if (thinned(n, 100)) {
                spdlog::warn("Launcher: frame {} arrived behind a newer queued frame - dropped (total {})", id, n);
            }
            break;
        }
        case QueuePush::overflow: {
            // Reports the loss to the depacketizer, since later frames may refer to this one. A
            // keyframe refers to no earlier frame and is not reported.
            if (!keyframe && depacketizer) depacketizer->note_frame_dropped();
            const std::uint64_t m = overflow_logged.fetch_add(1) + 1;
            if (thinned(m, 100)) {
                const DecodeQueueCounters c = queue.counters();
                spdlog::warn(
                    "Launcher: decode queue bound hit at frame {} (depth {} / {} ms) - frame dropped, reference chain "
                    "broken, requesting a keyframe (overflow drops {}, withheld {})",
                    id, queue.frame_bound, queue.time_bound_us / 1000, c.overflow_drops, c.withheld);
            }
            break;
        }
        case QueuePush::withheld:
            spdlog::trace("Launcher: frame {} withheld until the next keyframe", id);
            break;
        case QueuePush::queued:
            // Decoding can start afresh at a keyframe, so older frames still waiting are no longer
            // needed.
            if (pushed.obsolete > 0) {
                spdlog::debug("Launcher: keyframe {} made {} queued frame(s) obsolete", id, pushed.obsolete);
            }
            break;
        case QueuePush::stopped:
            break;
    }
}

// Takes frames in queue order until the queue is stopped. Frames taken out are decoded even when
// their picture will not be shown, because later ones may refer to them.
void LauncherVideo::decode_thread_main() {
    for (;;) {
        QueuedFrame frame;
        std::size_t remaining = 0;
        if (!queue.pop(frame, remaining)) break;
        if (!decoder) break;
        const std::uint64_t t0 = now_us();

        if (!gap_has_last) {
            gap_has_last = true;
            gap_last_id = frame.frame_id;
        } else if (frame.frame_id != gap_last_id) {
            if (frame.frame_id > gap_last_id) {
                // Counts the ids skipped: 10 followed by 14 gives 3. A jump of more than 600 is
                // not counted as loss, though the last id still moves on.
                const std::uint64_t g = frame.frame_id - gap_last_id - 1;
                gap_last_id = frame.frame_id;
                if (g >= 1 && g <= 600) {
                    std::lock_guard<std::mutex> lock(stats_mutex);
                    window_current.frame_gaps += g;
                }
            } else if (gap_last_id - frame.frame_id > 600) {
                gap_last_id = frame.frame_id;  // the stream restarted
            }
        }

        // A frame without a queue time, or with one not earlier than now, is left out, which keeps
        // the subtraction from wrapping.
        if (frame.queued_us != 0 && frame.queued_us < t0) {
            const std::uint64_t wait = t0 - frame.queued_us;
            queue_wait_total_us.fetch_add(wait);
            atomic_max(queue_wait_max_us, wait);
            queue_wait_count.fetch_add(1);
        }

        // With more frames waiting, this picture is already old and is skipped, so the display
        // catches up. Once two frame intervals have passed since the last hand-over, 33332 us at
        // 60 fps, one is shown anyway, so a lasting backlog does not freeze the window.
        const bool hand = remaining == 0 || t0 - last_handoff_us >= 2 * frame_interval_us;
        // Nonzero while a decode runs; the render thread reads it to hold back an overlay redraw.
        decode_started_us.store(t0, std::memory_order_relaxed);
        const DecodedFrame picture = decoder->decode(frame.bytes.data(), frame.bytes.size(), frame.frame_id, frame.keyframe);
        decode_started_us.store(0, std::memory_order_relaxed);
        const std::uint64_t t1 = now_us();
        if (t1 - t0 >= 100000) {
            const std::uint64_t s = slow_decodes.fetch_add(1) + 1;
            if (thinned(s, 50)) {
                spdlog::warn(
                    "Launcher: decode of frame {} took {} ms ({} slow decode(s)) - the socket and the overlay keep "
                    "running, the display skips",
                    frame.frame_id, (t1 - t0) / 1000, s);
            }
        }
        // A decode may yield no picture. The last hand-over time stays as it was, so the next
        // picture has a better chance of being shown.
        if (picture.texture == nullptr) {
            pipeline_no_output.fetch_add(1);
            continue;
        }
        pipeline_decoded.fetch_add(1);
        if (StatsReporter* reporter = running_reporter()) reporter->note_decoded_frame();
        // The signed difference keeps the order right when ids wrap: 2 minus 4294967294 is 4, so 2
        // counts as later. The flag is cleared at the first picture that is not older than the
        // keyframe.
        if (keyframe_pending_decode.load() &&
            static_cast<std::int32_t>(picture.frame_id - last_keyframe_id.load()) >= 0) {
            keyframe_pending_decode.store(false);
            keyframe_decoded_us.store(t1);
        }
        if (!hand) {
            pipeline_not_shown.fetch_add(1);
            continue;
        }
        last_handoff_us = t1;
        {
            std::lock_guard<std::mutex> lock(stats_mutex);
            window_current.handed += 1;
            // A frame without a queue time adds 0 rather than a huge unsigned value.
            window_current.latency_us += t1 > frame.queued_us && frame.queued_us != 0 ? t1 - frame.queued_us : 0;
        }
        bool replaced = false;
        {
            std::lock_guard<std::mutex> lock(handoff_mutex);
            // After a stop nothing more is handed over. The queue was stopped earlier, so the loop
            // ends at its next pop.
            if (handoff_stopped) continue;
            // The pool texture may hold more rows than the picture (coded size); draw the stream's own size.
            const std::uint32_t w = display_width != 0 ? std::min(picture.width, display_width) : picture.width;
            const std::uint32_t h = display_height != 0 ? std::min(picture.height, display_height) : picture.height;
            handoff_slot = PresentRecord{picture.texture, picture.frame_id, w, h, frame.keyframe, frame.queued_us, t1,
                                         frame.last_datagram_us, t0};
            // The slot holds one picture and the latest wins. If 8 is decoded before 7 is taken, 7
            // is overwritten and counted as not shown.
            if (handoff_pending) {
                ++mailbox_overwrites;
                replaced = true;
            }
            handoff_pending = true;
        }
        // Notified after the lock is released, so the render thread does not wake just to wait for
        // the mutex.
        handoff_condition.notify_one();
        if (replaced) pipeline_not_shown.fetch_add(1);
    }
}

// Each turn does one thing, in this order: a new picture, a repaint of the last one, an overlay
// redraw. A new picture answers the two other requests as well, because it is drawn with the
// current scale and overlay.
void LauncherVideo::render_thread_main() {
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
    {
        // While the connect goes on (the media sockets' set-up comes first), not
        // when the first picture waits for it.
        std::lock_guard<std::mutex> present(launcher.present_lock_);
        if (renderer) renderer->prepare_first_picture();
    }
    while (render_active.load()) {
        std::unique_lock<std::mutex> lock(handoff_mutex);
        // The predicate does not test the repaint and overlay flags; the 2 ms limit is what brings
        // the thread round to them when no picture comes.
        handoff_condition.wait_for(lock, std::chrono::milliseconds(2),
                                   [this] { return handoff_stopped || handoff_pending; });
        if (handoff_pending) {
            PresentRecord record = handoff_slot;
            handoff_pending = false;
            lock.unlock();
            record.taken_us = now_us();
            // Waits without handoff_mutex, so the decode thread can put a newer picture in the
            // slot meanwhile. A time-out is counted and the picture is drawn all the same.
            if (renderer && !renderer->wait_for_slot(100)) pipeline_slot_timeouts.fetch_add(1);
            record.slot_us = now_us();
            lock.lock();
            const bool newer = handoff_pending;
            if (newer) {
                const std::uint64_t slot_us = record.slot_us;
                // The newer picture replaces the one taken before the wait: if 21 arrives while 20
                // waits for its slot, 21 is drawn and 20 counts as not shown. Its taken time is
                // set to the slot time, as it did not wait for a slot itself.
                record = handoff_slot;
                record.taken_us = slot_us;
                record.slot_us = slot_us;
                handoff_pending = false;
            }
            lock.unlock();
            if (newer) pipeline_not_shown.fetch_add(1);
            // Taken before the draw: a request that comes while the hook runs
            // is served on the next turn.
            overlay_redraw.store(false);
            repaint_requested.store(false);
            redraw_yielding = false;
            present_picture(record);
            // Kept for a repaint after a change of scale, when there may be no new picture to
            // draw.
            last_presented = record;
            continue;
        }
        const bool stopped = handoff_stopped;
        lock.unlock();
        if (stopped) break;
        // The exchange clears the request even if nothing has been presented yet; the first
        // picture will use the new scale in any case.
        if (repaint_requested.exchange(false) && last_presented.texture != nullptr) {
            if (renderer && !renderer->wait_for_slot(100)) pipeline_slot_timeouts.fetch_add(1);
            PresentRecord again = last_presented;
            // A queue time of 0 keeps the repaint out of the latency figures, where the age of the
            // old picture would look like a delay.
            again.queued_us = 0;
            overlay_redraw.store(false);
            redraw_yielding = false;
            present_picture(again);
            continue;
        }
        if (overlay_redraw.load()) {
            // The decode shares the device with this thread: an overlay drawn
            // now, on the old picture, would make the new one wait for it. The
            // request stays until something is drawn: the decode may yield no
            // picture, and a hidden overlay wakes nobody again.
            if (picture_on_its_way(now_us())) {
                // The loop comes by here again every few milliseconds during one decode; the flag
                // makes that a single yield in the count.
                if (!redraw_yielding) {
                    redraw_yielding = true;
                    pipeline_redraw_yields.fetch_add(1);
                }
                continue;
            }
            overlay_redraw.store(false);
            redraw_yielding = false;
            if (renderer && !renderer->wait_for_slot(100)) pipeline_slot_timeouts.fetch_add(1);
            std::lock_guard<std::mutex> present(launcher.present_lock_);
            if (renderer) {
                // Without a snapshot to put back, the target is cleared, so the overlay is not
                // drawn over leftover content.
                if (!renderer->redraw_snapshot()) renderer->clear();
                renderer->bind_target();
                if (launcher.draw_hook_) launcher.draw_hook_();
                renderer->present();
            }
        }
    }
}

// The limit matters when a decode hangs: after kRedrawYieldUs the overlay is drawn again, even
// though the decode has not returned.
bool LauncherVideo::picture_on_its_way(std::uint64_t now) const {
    const std::uint64_t started = decode_started_us.load(std::memory_order_relaxed);
    return started != 0 && now < started + kRedrawYieldUs;
}

// Holds present_lock_ from render to present. The draw hook runs inside it and must not call
// set_video_scale or on_window_resized, which take the same non-recursive mutex. wake_renderer
// takes handoff_mutex alone, which is not held here.
void LauncherVideo::present_picture(const PresentRecord& record) {
    std::lock_guard<std::mutex> present(launcher.present_lock_);
    if (!renderer || record.texture == nullptr) return;
    renderer->render(record.texture, static_cast<std::int32_t>(record.width), static_cast<std::int32_t>(record.height));
    renderer->bind_target();
    if (launcher.draw_hook_) launcher.draw_hook_();
    renderer->present();
    // A steady-clock reading, unlike the other times here, which come from now_us; compare it with
    // that clock.
    last_frame_us.store(steady_us());
    pipeline_presented.fetch_add(1);
    const std::uint64_t p = now_us();
    // Repaints carry a queue time of 0 and are skipped. For other pictures the total runs from
    // entering the queue to the return of present, and path_waits gets the times of the steps in
    // between.
    if (record.queued_us != 0 && p > 0 && record.queued_us < p) {
        pipeline_total_us.fetch_add(p - record.queued_us);
        atomic_max(pipeline_max_us, p - record.queued_us);
        pipeline_count.fetch_add(1);
        path_waits.record(PathTimes{record.last_datagram_us, record.queued_us, record.decode_start_us,
                                    record.decoded_us, record.taken_us, record.slot_us, p});
    }
}

void LauncherVideo::start_threads() {
    // Set before the render thread exists; otherwise its loop could find false and end at once.
    render_active.store(true);
    decode_thread = std::thread([this] {
        // An exception that left the thread's function would end the whole process. Here it is
        // logged and the thread ends.
        try {
            decode_thread_main();
        } catch (const std::exception& e) {
            spdlog::critical("Launcher: decode thread exception: {}", e.what());
        } catch (...) {
            spdlog::critical("Launcher: decode thread unknown exception");
        }
        spdlog::debug("Launcher: decode thread exited");
    });
    render_thread = std::thread([this] {
        SdlThreadStorage sdl_storage;  // the thread sets its priority through SDL, which may leave an error text
        try {
            render_thread_main();
        } catch (const std::exception& e) {
            spdlog::critical("Launcher: render thread exception: {}", e.what());
        } catch (...) {
            spdlog::critical("Launcher: render thread unknown exception");
        }
        spdlog::debug("Launcher: render thread exited");
    });
}

// Wakes both threads and waits for them. A second call finds nothing to join and returns.
void LauncherVideo::stop_threads() {
    render_active.store(false);
    // Releases a decode thread that is waiting in pop; clearing render_active does not reach it
    // there.
    queue.stop();
    {
        // Changed under the mutex so that the render thread cannot miss it between testing its
        // predicate and going to sleep. A picture still in the slot is dropped.
        std::lock_guard<std::mutex> lock(handoff_mutex);
        handoff_pending = false;
        handoff_stopped = true;
    }
    handoff_condition.notify_all();
    const auto self = std::this_thread::get_id();
    // A thread cannot join itself, so a call from one of the two skips that one; it then has to be
    // joined by a later call from another thread.
    if (decode_thread.joinable() && decode_thread.get_id() != self) decode_thread.join();
    if (render_thread.joinable() && render_thread.get_id() != self) render_thread.join();
}

}  // namespace tw
