// The common session sequence of the stream and direct modes: window,
// Launcher, local control relay, connect, event loop, the end in its fixed
// order, and the exit path.
#include <SDL.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/status_lines.h"
#include "common/version.h"
#include "connectivity/relay_lookup.h"
#include "connectivity/relay_proxy.h"
#include "main/account_status.h"
#include "main/cli.h"
#include "main/session_event_loop.h"
#include "main/session_handover.h"
#include "main/session_relay.h"
#include "main/session_window.h"
#include "main/settings.h"
#include "main/signals.h"
#include "media/client_cursor.h"
#include "overlay/overlay.h"
#include "overlay/session_overlay.h"
#include "platform/clock/clock.h"
#include "platform/win/message_box.h"
#include "platform/win/timer_resolution.h"
#include "session/diagnostics.h"
#include "session/launcher.h"

namespace tw {
namespace {

// The pipeline thread's body: the Launcher's run loop.
void pipeline_thread_main(Launcher& launcher) {
    // An exception that leaves a thread's function ends the whole process through std::terminate.
    // Both handlers therefore log and let the thread finish, so the session can still be joined
    // and closed in order.
    try {
        launcher.run_loop();
    } catch (const std::exception& e) {
        spdlog::critical("Pipeline thread exception: {}", e.what());
    } catch (...) {
        spdlog::critical("Pipeline thread: unknown exception");
    }
}

// The command-line flag is tested first and wins over the environment. With no flag, an unset
// TW_CLIENT_CURSOR means yes, and a set one means yes unless is_env_off_word accepts its value.
bool client_cursor_wanted(const Args& args) {
    if (has_flag(args, "--no-client-cursor")) return false;
    const char* env = std::getenv("TW_CLIENT_CURSOR");
    return env == nullptr || !is_env_off_word(env);
}

// The exit context lives for the rest of the process: the exit path and the
// upload thread read it after this function no longer runs.
ExitContext& exit_context() {
    // Allocated once and never deleted, so no static destructor can take it away from a thread
    // that still reads it during process exit.
    static auto* context = new ExitContext();
    return *context;
}

// The way out for a connect that did not succeed, before the pipeline thread and the event loop
// exist. It does not return, so the caller's cancelled branch cannot fall through into its failure
// branch. The relay has to be stopped before the call.
[[noreturn]] void close_window_and_exit(SDL_Window* window, ExitContext& ctx, const std::string& reason, int code) {
    SDL_DestroyWindow(window);
    SDL_Quit();
    exit_engine(ctx, reason, code);
}

}  // namespace

// Every path ends in exit_engine, so no value is ever returned and the locals are not unwound.
// That is why each path stops and frees what it needs to by hand.
int run_common_session_sequence(SessionStart& start) {
    const bool stream = start.mode == SessionMode::Stream;
    const Args& args = start.args;
    ConnectionParams& params = start.params;

    // The overlay lives as long as this function; the window and the Launcher come and go inside it.
    overlay::Overlay overlay_controller;
    SessionOverlay* overlay = &overlay_controller;

    ExitContext& ctx = exit_context();
    // Filled before the first possible exit, so even a failed SDL_Init leaves with a complete
    // context. In direct mode the four backend fields keep their defaults.
    if (stream) {
        ctx.backend.backend_host = params.backend_host;
        ctx.backend.tls = params.tls;
        ctx.backend.account_token = params.account_token;
        ctx.backend.session_id = params.session_id;
    }
    ctx.backend.app_version = kAppVersion;
    if (has_flag(args, "--audio-parity")) params.audio_parity = true;
    // OR-ed in, so flag bits that are already set stay. params refers to the caller's start data
    // and goes to connect below, so this has to happen first.
    if (client_cursor_wanted(args)) params.flags |= kFlagClientCursor;
    const bool no_grab = has_flag(args, "--no-grab");

    spdlog::info("Connecting to {}:{} ({}x{} @{}fps, codec={}, bitrate={}kbps)", params.host, params.control_port,
                 params.width, params.height, params.fps, params.codec, params.bitrate_kbps);

    spdlog::debug("Initializing SDL2...");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        spdlog::critical("SDL_Init failed: {}", SDL_GetError());
        exit_engine(ctx, "SDL init failed", kExitFailure);
    }
    spdlog::debug("SDL2 initialized");
    // Taken before the window is created and handed to the overlay after the connect, so a time
    // measured from it includes both.
    const std::uint64_t overlay_start_us = now_us();
    SDL_Window* window = create_session_window(params);
    if (window == nullptr) {
        spdlog::critical("SDL_CreateWindow failed: {}", SDL_GetError());
        SDL_Quit();
        exit_engine(ctx, "SDL window creation failed", kExitFailure);
    }
    const bool native_handle = set_up_session_window(window, no_grab);

    // The same hotkeys go to the overlay and to the event loop, so the two agree on the keys.
    const Hotkeys hotkeys = parse_hotkeys(option_value(args, "--hotkeys"), default_hotkeys());
    if (overlay != nullptr) overlay->set_hotkeys(hotkeys);

    // In place before connect and the event loop, which are both given shutdown_requested to poll.
    install_stop_signal_handlers();

    spdlog::debug("Creating Launcher instance...");
    auto launcher = std::make_unique<Launcher>();
    launcher->relay = relay_proxy_lookup();
    launcher->install_input_pipeline();
    launcher->install_video_pipeline();
    launcher->install_audio_pipeline();
    launcher->install_direct_control();
    launcher->install_turn_fallback();

    // Loaded once and given to the Launcher, the overlay and the event loop, so all three start
    // from the same picture scale.
    const auto scale = static_cast<std::uint8_t>(video_scale_from_name(load_video_scale(settings_path())));
    launcher->set_video_scale(scale);
    if (overlay != nullptr) overlay->set_scale_mode(scale);
    spdlog::info("Session: picture {} (saved setting)", video_scale_name(scale));

    win::request_timer_resolution_1ms();

    RelayProxy relay;
    // relay_used only selects the text of the failure message box; the connect below is made the
    // same way either way.
    const bool relay_used = start_session_relay(params, relay);

    spdlog::info("Starting connect pipeline...");
    // Without this, a failure left from earlier could be read below as the reason for this
    // attempt.
    clear_last_handshake_failure();
    launcher->cancel_predicate = shutdown_requested;
    const bool connected = launcher->connect(params, window);

    // Tested before the plain failure, so a stop during the connect exits with kExitOk and no
    // message box. A stop that comes just as connect succeeds skips both branches and is left to
    // the event loop.
    if (!connected && shutdown_requested()) {
        spdlog::info("Session: cancelled while connecting - engine exits");
        relay.stop();
        if (stream) emit_event_line(ended_event(kExitOk));
        close_window_and_exit(window, ctx, "cancelled while connecting", kExitOk);
    }
    if (!connected) {
        // Logs the address in effect: an empty control_host falls back to host and a relay_port of
        // 0 to control_port. With relay_port 0 and control_port 7000 the line shows 7000.
        spdlog::critical("Failed to connect to {}:{}", params.control_host.empty() ? params.host : params.control_host,
                         params.relay_port != 0 ? params.relay_port : params.control_port);
        relay.stop();
        // Ok here means that connect failed without recording a handshake failure, hence the name
        // "unknown".
        const HandshakeFailure kind = read_last_handshake_failure().kind;
        const std::string name(kind != HandshakeFailure::Ok ? handshake_failure_name(kind) : "unknown");
        const int code = handshake_exit_code(kind);
        if (stream) {
            emit_event_line(ended_event(code, name));
        } else {
            win::show_message_box(win::MessageBoxIcon::Error, "Tarnwhistle",
                                  connect_failure_message(kind, relay_used, params.control_port));
        }
        close_window_and_exit(window, ctx, "connect failed (" + name + ")", code);
    }

    // A missing device only costs the overlay; the session goes on. The bit-rate callback keeps a
    // plain Launcher pointer, so the Launcher must outlive its use.
    if (gpu::Device* device = launcher->render_device()) {
        if (overlay != nullptr) {
            overlay->attach(window, device, overlay_start_us);
            overlay->set_target_fps(static_cast<int>(params.fps));
            overlay->set_hud_transparency(stream ? start.hud_transparency : 0);
            if (stream) overlay->on_hud_transparency(emit_prefs_event);
            Launcher* l = launcher.get();
            overlay->on_bitrate_request([l](int kbps) { request_bitrate(*l, kbps); });
        }
    } else {
        spdlog::warn("D3D11 device not available — overlay disabled");
    }

    // Done only after a successful connect, so raw input is not handed to a Launcher that has no
    // session yet. If it fails, the session still runs.
    if (native_handle && subclass_session_window(window, *launcher))
        spdlog::info("WndProc subclassed for direct WM_INPUT handling");

    AccountStatus account;
    std::unique_ptr<AccountPoller> poller;
    // Without both a host and a token no poller exists, and account keeps its initial state for
    // the draw hook.
    if (!params.backend_host.empty() && !params.account_token.empty()) {
        Launcher* l = launcher.get();
        poller = std::make_unique<AccountPoller>(
            account, saas_account_source(params.backend_host, params.account_token, params.tls),
            [l] { return l->is_running(); });
        poller->start();
    }

    // Set before the pipeline thread starts, so run_loop cannot meet a hook that is still being
    // replaced.
    launcher->set_draw_hook(make_feed_hud(overlay, *launcher, account));
    std::jthread pipeline([l = launcher.get()] { pipeline_thread_main(*l); });
    spdlog::info("Entering SDL event loop");
    auto cursor = std::make_unique<ClientCursor>(launcher->cursor_host(), window, !no_grab);

    EventLoopOptions options;
    options.stream_mode = stream;
    options.no_grab = no_grab;
    options.hotkeys = hotkeys;
    options.video_scale = scale;
    options.stop_requested = shutdown_requested;
    SessionEventLoop loop(*launcher, window, overlay, cursor.get(), options);
    loop.run();

    // Read before the teardown starts, so nothing that end_session or shutdown does can change the
    // reported reason.
    const std::int32_t end_reason = launcher->end_reason();
    std::string reason;
    int code = kExitOk;
    // Only the watchdog changes the exit code; a closed control channel and a normal end both keep
    // kExitOk.
    if (end_reason == Launcher::kEndWatchdog) {
        reason = "watchdog: no display";
        code = kExitWatchdog;
    } else if (end_reason == Launcher::kEndControlClosed) {
        reason = "control channel closed";
    } else {
        reason = loop.ended_from_menu() ? "session ended from the in-game menu" : "session ended";
    }

    spdlog::info("Streaming session ended ({}) — cleaning up...", reason);
    launcher->end_session();
    // The cursor works through the Launcher's cursor host, so it finishes while the Launcher is
    // still up.
    cursor->finish();
    launcher->shutdown();
    // The thread's lambda takes no stop token, so this request does not reach run_loop. The join
    // waits until run_loop returns, which is why the Launcher is shut down first.
    pipeline.request_stop();
    if (pipeline.joinable()) pipeline.join();
    // The poller's callback calls is_running through a plain pointer, so its thread must be gone
    // before the Launcher is freed.
    if (poller) {
        poller->request_stop();
        poller->join();
    }
    // Detached after the pipeline thread has ended and before launcher.reset(), because the device
    // it was attached to came from the Launcher.
    if (overlay != nullptr) overlay->detach();
    // The window procedure holds a plain Launcher pointer. Restoring it after launcher.reset()
    // would let a late input message reach a freed object.
    restore_session_window(window);
    relay.stop();
    cursor.reset();
    launcher.reset();
    SDL_DestroyWindow(window);
    SDL_Quit();
    if (stream) {
        spdlog::info("Session ended - engine exits (code {})", code);
        emit_event_line(loop.ended_from_menu() ? ended_event(code, "user") : ended_event(code));
    } else {
        spdlog::info("Session ended");
    }
    exit_engine(ctx, reason, code);
}

}  // namespace tw
