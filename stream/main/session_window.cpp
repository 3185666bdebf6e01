/*
 * Creates and prepares the SDL window of a session and hooks its window procedure, so that raw
 * input goes straight to the Launcher. The hook keeps its state in a heap context stored as a
 * window property: subclassing creates it, the procedure looks it up for each message, and
 * restoring removes and frees it. Because the context holds a plain pointer, the window has to be
 * restored before the Launcher is destroyed. The remaining functions link the overlay with the
 * Launcher, feeding it figures before it draws and passing its bit-rate choice on as a control
 * message.
 */
#include "main/session_window.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cmath>

#include "platform/gpu/device.h"
#include "platform/win/window_proc.h"
#include "session/control_messages.h"
#include "session/launcher.h"
#include "session/launcher_video.h"

namespace tw {
namespace {

// Drawn once: a teal disc with a light ring, transparent around it.
std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> make_icon() {
    std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> px{};
    // For 64 pixels the centre is 31.5, between pixels 31 and 32, so the disc is symmetric.
    const double c = (kWindowIconSize - 1) / 2.0;
    for (int y = 0; y < kWindowIconSize; ++y) {
        for (int x = 0; x < kWindowIconSize; ++x) {
            const double d = std::hypot(x - c, y - c);
            // Four bytes per pixel, row by row: x=1, y=2 starts at (2*64+1)*4 = 516.
            std::uint8_t* p = &px[(y * kWindowIconSize + x) * 4];
            // Skipped pixels keep the zeros of the initialiser, so their alpha is 0. The corner
            // (0,0) lies about 44.5 from the centre and stays transparent.
            if (d > 30.5) continue;
            // Pixel (44,31) is about 12.5 from the centre and belongs to the ring; (32,32), at
            // about 0.7, gets the disc colour.
            const bool ring = d > 11.0 && d < 16.0;
            p[0] = ring ? 0xf2 : 0x1f;
            p[1] = ring ? 0xf7 : 0x8a;
            p[2] = ring ? 0xf5 : 0x86;
            p[3] = 0xff;
        }
    }
    return px;
}

// Owned through the window property, not by the Launcher. previous is the procedure that was
// replaced, needed both to forward messages and to undo the hook.
struct SessionWindowContext {
    Launcher* launcher = nullptr;
    win::WindowProc previous = nullptr;
};

std::intptr_t session_window_proc(SDL_Window* window, const win::WindowMessage& message) {
    auto* ctx = static_cast<SessionWindowContext*>(win::get_window_property(window, kSessionWindowProperty));
    if (ctx == nullptr) return win::default_window_proc(window, message);
    // Raw input reaches the session as it arrives, not on the pipeline thread's next turn.
    if (message.kind == win::MessageKind::Input && ctx->launcher != nullptr) ctx->launcher->on_raw_input(message.input);
    // Input messages are forwarded as well, so the earlier procedure still sees everything the
    // window receives.
    return win::call_window_proc(ctx->previous, window, message);
}

}  // namespace

const std::uint8_t* window_icon_pixels() {
    // Built on the first call and kept for the rest of the process, so the returned pointer stays
    // valid.
    static const auto icon = make_icon();
    return icon.data();
}

SDL_Window* create_session_window(const ConnectionParams& params) {
    spdlog::debug("Creating SDL window {}x{}", params.width, params.height);
    // OpenGL: the renderer's device draws into this window through the GPU layer.
    Uint32 flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_OPENGL;
    SDL_Rect bounds{};
    bool maximized = false;
    int x = SDL_WINDOWPOS_CENTERED, y = SDL_WINDOWPOS_CENTERED;
    int w = static_cast<int>(params.width), h = static_cast<int>(params.height);
    // Usable bounds of 1920x1040 give a window of that size whatever the stream size is; bounds of
    // 300x200 are turned down.
    if (SDL_GetDisplayUsableBounds(0, &bounds) == 0 && bounds.w >= 320 && bounds.h >= 240) {
        x = bounds.x;
        y = bounds.y;
        w = bounds.w;
        h = bounds.h;
        flags |= SDL_WINDOW_MAXIMIZED;
        maximized = true;
    } else if (params.width < 1 || params.height < 1) {
        // One missing side replaces both: a stream of 1920x0 opens at 1280x720.
        w = 1280;
        h = 720;
    }
    // SDL reads the OpenGL attributes while it creates the window, so setting them afterwards
    // would have no effect on it.
    gpu::set_window_framebuffer_attributes();
    SDL_Window* window = SDL_CreateWindow(kSessionWindowTitle, x, y, w, h, flags);
    if (window == nullptr) return nullptr;
    spdlog::info("Session window {}x{}{} (stream {}x{})", w, h, maximized ? ", maximized on the display" : "",
                 params.width, params.height);
    return window;
}

bool set_up_session_window(SDL_Window* window, bool no_grab) {
    // The surface borrows the static pixels instead of copying them, and SDL_SetWindowIcon makes
    // its own copy, so the surface can be freed at once.
    if (SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(window_icon_pixels()),
                                                               kWindowIconSize, kWindowIconSize, 32,
                                                               kWindowIconSize * 4, SDL_PIXELFORMAT_RGBA32)) {
        SDL_SetWindowIcon(window, icon);
        SDL_FreeSurface(icon);
    }
    spdlog::debug("SDL window created");

    const bool native_handle = native_window_handle_known(window);
    SDL_RaiseWindow(window);

    if (!no_grab) {
        SDL_SetWindowGrab(window, SDL_TRUE);
        if (SDL_SetRelativeMouseMode(SDL_TRUE) != 0)
            spdlog::warn("SDL_SetRelativeMouseMode failed: {}", SDL_GetError());
    }
    // SDL leaves these events off by default.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    return native_handle;
}

bool subclass_session_window(SDL_Window* window, Launcher& launcher) {
    auto* ctx = new SessionWindowContext{&launcher, nullptr};
    // The property goes in before the procedure, so the procedure finds its context from its first
    // message on.
    if (!win::set_window_property(window, kSessionWindowProperty, ctx)) {
        delete ctx;
        return false;
    }
    bool ok = false;
    ctx->previous = win::set_window_proc(window, session_window_proc, &ok);
    if (!ok) {
        // The property is removed before the delete, so no lookup can find a freed context.
        win::remove_window_property(window, kSessionWindowProperty);
        delete ctx;
        return false;
    }
    return true;
}

void restore_session_window(SDL_Window* window) {
    auto* ctx = static_cast<SessionWindowContext*>(win::remove_window_property(window, kSessionWindowProperty));
    // Null when the window was never subclassed or is already restored, which makes a repeated
    // call harmless.
    if (ctx == nullptr) return;
    // Our procedure is still installed: put back the one it replaced.
    if (win::window_proc(window) == &session_window_proc) win::set_window_proc(window, ctx->previous);
    delete ctx;
}

const char* codec_label(std::uint8_t codec) {
    switch (codec) {
        // Numbers other than 1 and 2, including 0, are shown as H.264.
        case 1: return "HEVC";
        case 2: return "AV1";
        default: return "H.264";
    }
}

// The hook captures launcher and account by reference, so both must outlive its last call.
std::function<void()> make_feed_hud(SessionOverlay* overlay, Launcher& launcher, AccountStatus& account) {
    return [overlay, &launcher, &account] {
        if (overlay == nullptr) return;
        if (overlay->visible()) {
            overlay->set_session_info(launcher.hud_snapshot(), codec_label(launcher.params().codec));
            const LauncherVideo* video = launcher.video();
            // Decoded pictures count once the renderer has drawn one: the
            // first-frame line then comes with the present that shows the
            // picture, not with an overlay redraw while it is on its way.
            RenderLayout drawn;
            const bool shown = video != nullptr && video->renderer != nullptr && video->renderer->layout(drawn);
            // Relaxed order is enough because the counter is only displayed and guards no other
            // data.
            overlay->set_decoded_count(shown ? video->pipeline_decoded.load(std::memory_order_relaxed) : 0);
            const AccountFigures figures = account.snapshot();
            // Until a query has succeeded, the overlay's account figures are left untouched.
            if (figures.any_ok) {
                overlay->set_account_info(figures.duration_sec, figures.balance_cents, figures.cost_cents,
                                          figures.server_hostname);
            }
        }
        overlay->render();
    };
}

void request_bitrate(Launcher& launcher, int kbps) {
    const std::string message = set_settings_message(kbps);
    // The new rate is recorded at once, without waiting for an answer from the agent.
    launcher.set_current_bitrate_kbps(kbps);
    launcher.send_control(message);
    spdlog::info("Overlay: requested bitrate {} kbps", kbps);
}

}  // namespace tw
