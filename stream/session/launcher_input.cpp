// The Launcher's input pipeline: capture and sender start-up, the gated paths
// from the window and the client cursor to the sender, the relay path, the
// link statistics and the mute switch.
#include "session/launcher_input.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <spdlog/spdlog.h>

#include "platform/clock/clock.h"
#include "session/input_link_stats.h"
#include "session/input_video_parts.h"
#include "session/launcher.h"
#include "session/launcher_cursor_host.h"

namespace tw {

// Chooses where input datagrams go, then builds and drives the path from captured events to the
// network. Installing the pipeline only creates the shared state and hooks the stages; the start,
// run later, makes the capture first and the sender second. Captured and pointer events pass the
// gate before they reach the sender, while button releases and keyframe requests go straight to
// it. The forwarding calls return early when the state, capture or sender they need is absent, so
// a session can go on without input.
InputEndpoint pick_input_endpoint(const ConnectionParams& params) {
    const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };
    // Ports are offsets from a base three below the control port: control 48001 gives base 47998,
    // input 48000 and agent video 48002. A control port below 3 would make the base negative, so
    // the default applies.
    const int base = params.control_port >= 3 ? params.control_port - 3 : 47998;
    const std::uint16_t input_port = params.input_port != 0 ? params.input_port : u16(base + 2);
    // A named video port moves this one along with it: 50000 gives 50004.
    const std::uint16_t agent_video_port = params.video_port != 0 ? u16(params.video_port + 4) : u16(base + 4);

    InputEndpoint out;
    if (params.candidate_is_direct != 0 && !params.candidate_ip.empty()) {
        out.host = params.candidate_ip;
        // A candidate port of 0, or one equal to the agent's video port, falls back to the input
        // port: with control 48001, a candidate at 48002 becomes 48000.
        out.port = params.candidate_port != 0 && params.candidate_port != agent_video_port ? params.candidate_port
                                                                                            : input_port;
    } else {
        out.host = params.host;
        out.port = input_port;
    }
    // Compares addresses, not branches, so a direct candidate equal to the agent host also sets
    // the flag.
    out.connect_info_host = out.host == params.host;
    out.input_port = input_port;
    return out;
}

void Launcher::install_input_pipeline() {
    input_ = std::make_shared<LauncherInput>();
    stages.start_input_pipeline = [this](const ConnectionParams& params, SDL_Window* window) {
        return start_input_pipeline(params, window);
    };
    stages.stop_input_sender = [this] {
        if (input_->sender) input_->sender->stop();
    };
    stages.stop_input_capture = [this] {
        if (input_->capture) input_->capture->stop();
    };
    stages.link_stats = [this](const ClientStats& stats) {
        InputSender* sender = input_->sender.get();
        if (sender == nullptr) return;
        // Without a video pipeline the figures are zero and the statistics still go out.
        const VideoLinkFigures figures =
            input_->video_link_figures ? input_->video_link_figures() : VideoLinkFigures{};
        sender->send_stats(make_link_stats_sample(stats, figures.media_rtt_ms, figures.frames_given_up,
                                                  figures.awaiting_keyframe));
    };
    stages.forward_input = [this] { forward_captured_input(); };
    stages.media_keyframe_request = [this] { send_media_keyframe_request(); };
    // The slots are filled in a fixed order that the reader of the array must share; on false the
    // array is left untouched.
    stages.input_path_counts = [this](std::uint64_t counts[5]) {
        InputSender* sender = input_->sender.get();
        if (sender == nullptr) return false;
        const InputSender::Counters c = sender->counters();
        counts[0] = c.sent;
        counts[1] = c.mux;
        counts[2] = c.dedicated;
        counts[3] = c.relay;
        counts[4] = c.failed;
        return true;
    };
}

bool Launcher::start_input_pipeline(const ConnectionParams& params, SDL_Window* window) {
    LauncherInput& in = *input_;
    // The client cursor needs the video path's parts also when input cannot start.
    offer_video_parts_to_input(*this);
    const InputEndpoint endpoint = pick_input_endpoint(params);
    spdlog::debug("Launcher: start_input_pipeline → {}:{}", params.host, endpoint.input_port);

    rawinput::WindowHandle handle = nullptr;
    SDL_SysWMinfo info;
    // SDL reads this version to learn the caller's struct layout, so it must be filled in before
    // the query.
    SDL_VERSION(&info.version);
    if (window != nullptr && SDL_GetWindowWMInfo(window, &info) == SDL_TRUE) {
        // Raw input on this platform is delivered to the SDL window itself.
        handle = window;
        spdlog::debug("Launcher: got HWND from SDL window");
    } else {
        spdlog::warn("Launcher: SDL_GetWindowWMInfo failed: {}", window == nullptr ? "no window" : SDL_GetError());
    }

    auto capture = std::make_unique<RawInputWin>();
    // A missing window ends here through the null handle. The new capture is still local, so a
    // failure replaces nothing in the shared state.
    if (!capture->start(handle)) {
        spdlog::error("Launcher: RawInputWin::start failed");
        return false;
    }
    // Taken before the move empties the local pointer; raw only borrows what in.capture owns.
    in.raw = capture.get();
    in.capture = std::move(capture);
    spdlog::debug("Launcher: raw input capture started");

    in.sender = std::make_unique<InputSender>(io_);

    if (!in.sender->connect(endpoint.host, endpoint.port)) {
        spdlog::error("Launcher: InputSender::connect to {}:{} failed", endpoint.host, endpoint.port);
        return false;
    }
    spdlog::info("Launcher: input -> {}:{} ({})", endpoint.host, endpoint.port,
                 endpoint.connect_info_host ? "connect-info host" : "agent direct candidate");

    if (input_key_.empty()) {
        spdlog::warn("Launcher: input key is EMPTY — input events will be dropped");
    } else {
        // The result is not checked: a key of the wrong length leaves the sender unkeyed, and the
        // start still returns true.
        in.sender->set_key(input_key_.data(), input_key_.size());
    }

    if (in.mux_path) in.sender->set_mux_path(in.mux_path);
    if (in.relay_queue) {
        // Goes through the member instead of handing over the queue, so the size check runs before
        // each datagram is queued.
        in.sender->set_relay_path(
            [this](const std::uint8_t* data, std::size_t length) { return send_input_via_relay(data, length); });
    }

    spdlog::info("Launcher: input pipeline started");
    return true;
}

void Launcher::forward_input(std::vector<InputEvent>& events) {
    if (events.empty() || !input_ || !input_->sender) return;
    // The gate edits the caller's vector in place and may leave it empty.
    input_->gate.filter(events);
    if (!events.empty()) input_->sender->send_events(events);
}

void Launcher::forward_captured_input() {
    if (!input_ || input_->raw == nullptr || !input_->sender) return;
    // Taken only after the checks above, so events are not drawn from the capture while there is
    // no sender for them.
    std::vector<InputEvent> events = input_->raw->take_events();
    forward_input(events);
}

void Launcher::on_raw_input(const void* handle) {
    if (!input_ || input_->raw == nullptr) return;
    input_->raw->handle_raw_input(handle);
    // Raw input leaves at once instead of waiting for the run loop's next turn.
    if (input_->sender) forward_captured_input();
}

void Launcher::send_pointer_event(const InputEvent& event) {
    if (!input_ || !input_->sender) return;
    // The gate may take buttons out of the record, so it works on a copy and the caller's event
    // stays whole.
    InputEvent copy = event;
    if (input_->gate.pass(copy)) input_->sender->send_event(copy);
}

void Launcher::release_pointer_buttons() {
    if (!input_ || !input_->sender) return;
    // Straight to the sender: a release must reach the agent even while a panel is open.
    input_->sender->send_event(make_mouse_buttons(0, now_us()));
    // The gate and the capture must forget the buttons as well, or held_buttons() would go on
    // reporting them after the agent has been told they are up.
    input_->gate.forget_buttons();
    if (input_->raw != nullptr) input_->raw->set_last_sent_buttons(0);
}

bool Launcher::send_input_via_relay(const std::uint8_t* data, std::size_t length) {
    if (!input_ || !input_->relay_queue) return false;
    // Accepts 1 to 2048 bytes. False means that the relay did not take the datagram.
    if (data == nullptr || length == 0 || length > kRelayInputMaxBytes) return false;
    return input_->relay_queue(data, length);
}

void Launcher::send_media_keyframe_request() {
    if (input_ && input_->sender) input_->sender->send_keyframe_request();
}

void Launcher::update_input_capture() {
    if (!input_ || input_->raw == nullptr || !input_->raw->started()) return;
    // Registers again on the window the capture already has; a stopped capture was turned away
    // above.
    input_->raw->register_devices(input_->raw->window());
}

void Launcher::set_panel_open(bool open) {
    if (input_) input_->panel_open.set(open);
}

bool Launcher::toggle_mute() {
    if (!input_) return false;
    const bool muted = !input_->muted.load(std::memory_order_acquire);
    input_->muted.store(muted, std::memory_order_release);
    if (stages.set_audio_muted) stages.set_audio_muted(muted);
    spdlog::info("Launcher: audio {}", muted ? "muted" : "unmuted");
    return muted;
}

bool Launcher::muted() const { return input_ && input_->muted.load(std::memory_order_acquire); }

RawInputWin* Launcher::raw_input() const { return input_ ? input_->raw : nullptr; }

InputSender* Launcher::input_sender() const { return input_ ? input_->sender.get() : nullptr; }

ClientCursorHost& Launcher::cursor_host() {
    // Built on first use and kept, so later calls return the same host.
    if (!cursor_host_) cursor_host_ = std::make_shared<LauncherCursorHost>(*this);
    return *cursor_host_;
}

std::uint8_t Launcher::held_buttons() const { return input_ ? input_->gate.held_buttons() : 0; }

}  // namespace tw
