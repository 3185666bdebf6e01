#pragma once
// The session's input pipeline state: the raw input capture, the input sender,
// the panel-open gate between them, the mute switch, and the seams through
// which the other pipelines offer the sender its alternative paths and the
// video path's figures for the link statistics.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/cursor_feed.h"
#include "media/cursor_image.h"
#include "media/iinput_capture.h"
#include "media/raw_input_win.h"
#include "session/connection_params.h"
#include "session/input_gate.h"
#include "session/panel_state.h"
#include "transport/input_sender.h"

namespace tw {

// What the video path knows about the link, for the input path's link statistics.
struct VideoLinkFigures {
    double media_rtt_ms = 0;            // the video socket's smoothed media round trip
    std::uint64_t frames_given_up = 0;  // the reassembly's frames lost since the last keyframe
    bool awaiting_keyframe = false;
};

struct LauncherInput {
    // Built by the pipeline start on the session window; replaced by a later start.
    std::unique_ptr<IInputCapture> capture;
    RawInputWin* raw = nullptr;  // the capture as the raw input capture
    std::unique_ptr<InputSender> sender;

    // Written by the session window once per event-loop turn, read by the gate.
    PanelOpenFlag panel_open;
    // The input mutex and the buttons the agent holds.
    InputGate gate{&panel_open};

    std::atomic<bool> muted{false};

    // Seams, each set before the input pipeline starts (empty: not there).
    // The video pipeline: sends one sealed datagram through the video socket to
    // the agent (false when the socket is gone).
    InputSender::SendPath mux_path;
    // The TURN worker: queues one sealed datagram for the relay when media come
    // through the relay (false when they do not).
    InputSender::SendPath relay_queue;
    // The video pipeline's link figures.
    std::function<VideoLinkFigures()> video_link_figures;
    // The video pipeline's cursor feed and the renderer's last picture layout,
    // for the client cursor (false: no renderer or no picture yet).
    std::function<CursorFeed*()> cursor_feed;
    std::function<bool(CursorRenderLayout&)> render_layout;
};

// Where input datagrams go: the agent's direct candidate when the parameters
// carry one, else the agent host; the input port unless the candidate names
// another port than the agent's video port.
struct InputEndpoint {
    std::string host;
    std::uint16_t port = 0;
    bool connect_info_host = false;  // host is the parameters' agent host
    std::uint16_t input_port = 0;    // the session's input port
};
InputEndpoint pick_input_endpoint(const ConnectionParams& params);

// The oversized bound of the relay path.
inline constexpr std::size_t kRelayInputMaxBytes = 2048;

}  // namespace tw
