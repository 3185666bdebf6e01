/*
 * Drives a running session from its window until the player quits, a stop is requested or the
 * launcher stops. Each turn passes pending SDL events to a modal overlay first and then to the
 * handlers here, carries out the overlay's command, and lastly settles the mouse. The mouse has
 * two schemes: an enabled client cursor keeps its own captured state, otherwise SDL's relative
 * mode is the capture and released_for_overlay_ remembers one that a panel interrupted.
 */
#include "main/session_event_loop.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "common/status_lines.h"
#include "main/settings.h"
#include "media/client_cursor.h"
#include "media/raw_input_win.h"
#include "platform/clock/clock.h"
#include "session/launcher.h"

namespace tw {
namespace {

// Forced overlay redraws without video: at most one per 33 ms, from 50 ms after the last picture.
constexpr std::uint64_t kRedrawAfterFrameUs = 50000;
constexpr std::uint64_t kRedrawIntervalUs = 33000;

}  // namespace

// Letters and digits are taken from the key's position, so a hotkey works under a non-Latin layout
// too: the third letter scancode gives 'a' + 2 = 'c' whatever the layout types there. Zero needs
// its own case because SDL places its scancode after 9, while the character '0' comes before '1'.
// Other keys use SDL's key symbol.
std::uint32_t hotkey_code(const SDL_Keysym& key) {
    const SDL_Scancode sc = key.scancode;
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return static_cast<std::uint32_t>('a' + (sc - SDL_SCANCODE_A));
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return static_cast<std::uint32_t>('1' + (sc - SDL_SCANCODE_1));
    if (sc == SDL_SCANCODE_0) return '0';
    return static_cast<std::uint32_t>(key.sym);
}

// The overlay and the cursor may be null. The scale is read from the options_ member, as the
// parameter has been moved from by then, so options_ has to be declared before video_scale_.
SessionEventLoop::SessionEventLoop(Launcher& launcher, SDL_Window* window, SessionOverlay* overlay,
                                   ClientCursor* cursor, EventLoopOptions options)
    : launcher_(launcher),
      window_(window),
      overlay_(overlay),
      cursor_(cursor),
      options_(std::move(options)),
      video_scale_(options_.video_scale) {}

bool SessionEventLoop::client_cursor_enabled() const { return cursor_ != nullptr && cursor_->enabled(); }
bool SessionEventLoop::overlay_modal() const { return overlay_ != nullptr && overlay_->modal(); }
bool SessionEventLoop::overlay_visible() const { return overlay_ != nullptr && overlay_->visible(); }
bool SessionEventLoop::relative_mode() const { return SDL_GetRelativeMouseMode() == SDL_TRUE; }
void SessionEventLoop::set_relative_mode(bool on) { SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE); }

// An exception ends the loop and is logged here, so the caller's code after run() still executes.
// quit_ is tested only between turns: the turn that sets it runs to its end.
void SessionEventLoop::run() {
    try {
        while (!quit_ && launcher_.is_running()) {
            if (!turn()) break;
        }
    } catch (const std::exception& e) {
        spdlog::critical("Event loop exception: {}", e.what());
    } catch (...) {
        spdlog::critical("Event loop: unknown exception");
    }
}

// One pass of the loop; false means stop at once. The order matters: events come before the
// overlay's command, and both before the mouse is settled, so a click in a panel takes full effect
// in the same turn.
bool SessionEventLoop::turn() {
    if (options_.stream_mode && !streaming_sent_ && launcher_.client_stats().decoded_fps > 0.0f) {
        emit_event_line(streaming_event());
        streaming_sent_ = true;
    }

    if (overlay_ != nullptr) {
        const bool fullscreen = (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0;
        // A capture suspended for a panel still counts as captured, because it returns when the
        // panel closes.
        const bool captured = client_cursor_enabled() ? cursor_->captured() : relative_mode() || released_for_overlay_;
        overlay_->set_window_state(fullscreen, captured);
    }

    if (options_.stop_requested && options_.stop_requested()) {
        spdlog::info("Shutdown signal received — ending session");
        return false;
    }

    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        // An event the modal overlay does not consume goes on to the normal handlers, so those
        // must check for a modal overlay themselves where it matters.
        if (overlay_modal() && overlay_->handle_event(event)) continue;
        handle_event(event);
    }

    if (overlay_ != nullptr) run_overlay_command(overlay_->take_command());

    const bool modal = overlay_modal();
    // Catches a panel that opened or closed by way of the overlay's own event handling. Changes
    // made by a hotkey have already been synced and have updated prev_modal_.
    if (modal != prev_modal_) sync_mouse_with_overlay();
    update_mouse_capture();
    if (cursor_ != nullptr) cursor_->update(modal, options_.no_grab, now_us() / 1000);

    SDL_Delay(1);

    if (overlay_visible()) {
        const std::uint64_t now = now_us();
        const std::uint64_t last_frame = launcher_.last_frame_us();
        // Both limits must have passed. With the last picture at 1,000,000 us and the last redraw
        // at 1,040,000, a turn at 1,060,000 passes the first test (60,000) but not the second
        // (20,000).
        if (now - last_frame > kRedrawAfterFrameUs && now - last_redraw_us_ > kRedrawIntervalUs) {
            launcher_.wake_renderer();
            last_redraw_us_ = now;
        }
    }
    return true;
}

void SessionEventLoop::handle_event(const SDL_Event& event) {
    switch (event.type) {
        case SDL_QUIT:
            quit_ = true;
            break;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                spdlog::info("Window resized to {}x{}", event.window.data1, event.window.data2);
                launcher_.on_window_resized(static_cast<std::uint32_t>(event.window.data1),
                                            static_cast<std::uint32_t>(event.window.data2));
            }
            break;
        case SDL_KEYDOWN:
            on_key_down(event.key);
            break;
        case SDL_MOUSEBUTTONDOWN:
            on_mouse_button_down(event);
            break;
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEWHEEL:
            if (cursor_ != nullptr) cursor_->handle_event(event);
            break;
        default:
            break;
    }
}

// With the client cursor enabled, the left click that captures the mouse is swallowed, so it does
// not also act as a click. Without it, a press of any button captures. Under no_grab a click
// captures in neither scheme.
void SessionEventLoop::on_mouse_button_down(const SDL_Event& event) {
    if (client_cursor_enabled()) {
        if (event.button.button == SDL_BUTTON_LEFT && !cursor_->captured() && !overlay_modal() && !options_.no_grab) {
            cursor_->set_captured(true);
            return;
        }
        cursor_->handle_event(event);
        return;
    }
    if (!overlay_modal() && !options_.no_grab) {
        set_relative_mode(true);
        launcher_.update_input_capture();
    }
}

// The checks do not exclude one another: a press that matches several actions runs each of them.
// Plain Escape closes panels and Shift+Escape frees the mouse; with Alt held, neither happens.
void SessionEventLoop::on_key_down(const SDL_KeyboardEvent& key) {
    const Uint16 mod = key.keysym.mod;
    const bool shift = (mod & KMOD_SHIFT) != 0;
    const bool alt = (mod & KMOD_ALT) != 0;
    const bool ctrl = (mod & KMOD_CTRL) != 0;

    if (key.keysym.sym == SDLK_ESCAPE && !alt) {
        if (!shift) {
            if (overlay_ != nullptr && overlay_->close_panels()) sync_mouse_with_overlay();
        } else if (client_cursor_enabled()) {
            // In absolute mode the cursor's capture is left as it is.
            if (cursor_->mode() != ClientCursor::kAbsolute) cursor_->set_captured(false);
        } else {
            set_relative_mode(false);
            launcher_.update_input_capture();
        }
    }
    if (key.keysym.sym == SDLK_RETURN && shift && !alt) toggle_fullscreen();

    const std::uint32_t code = hotkey_code(key.keysym);
    const Hotkeys& h = options_.hotkeys;
    if (hotkey_matches(h, kHotkeyFullscreen, code, ctrl, alt, shift)) toggle_fullscreen();
    static constexpr std::pair<std::size_t, int> kPanels[] = {
        {kHotkeyQuality, kPanelQuality}, {kHotkeyMenu, kPanelMenu}, {kHotkeyStats, kPanelStats}};
    for (const auto& [action, panel] : kPanels) {
        if (!hotkey_matches(h, action, code, ctrl, alt, shift)) continue;
        if (overlay_ != nullptr) overlay_->toggle(panel);
        sync_mouse_with_overlay();
    }
    if (hotkey_matches(h, kHotkeyMute, code, ctrl, alt, shift)) toggle_mute();
    // Ignored while a panel is modal, since the panel has the mouse and closing it decides whether
    // capture returns.
    if (hotkey_matches(h, kHotkeyMouse, code, ctrl, alt, shift) && !overlay_modal()) {
        if (client_cursor_enabled()) {
            cursor_->set_captured(!cursor_->captured());
        } else {
            set_relative_mode(!relative_mode());
            launcher_.update_input_capture();
        }
    }
}

void SessionEventLoop::run_overlay_command(OverlayCommand command) {
    switch (command) {
        case OverlayCommand::EndSession:
            ended_from_menu_ = true;
            spdlog::info("Session: the player ended it from the menu");
            quit_ = true;
            break;
        case OverlayCommand::Fullscreen:
            toggle_fullscreen();
            break;
        case OverlayCommand::MouseCapture:
            if (client_cursor_enabled()) {
                cursor_->set_captured(!cursor_->captured());
                sync_mouse_with_overlay();
            } else {
                // With a panel open, this flips what happens on closing. If a capture was waiting,
                // clearing the flag cancels it and the mouse stays free. Otherwise relative mode
                // is switched on, and the sync below at once turns it off again and sets the flag,
                // so capture starts when the panel closes.
                if (released_for_overlay_) {
                    released_for_overlay_ = false;
                } else {
                    set_relative_mode(true);
                }
                sync_mouse_with_overlay();
                launcher_.update_input_capture();
            }
            break;
        case OverlayCommand::Mute:
            toggle_mute();
            break;
        case OverlayCommand::NextScale: {
            video_scale_ = static_cast<std::uint8_t>(next_video_scale(video_scale_));
            launcher_.set_video_scale(video_scale_);
            if (overlay_ != nullptr) overlay_->set_scale_mode(video_scale_);
            // The new scale is already in use by now; a failed save costs only its persistence,
            // hence a warning and no rollback.
            if (!save_video_scale(settings_path(), video_scale_name(video_scale_))) {
                spdlog::warn("Session: picture {} - not saved (no settings path, or config.json does not parse and is "
                             "left alone)",
                             video_scale_name(video_scale_));
            }
            break;
        }
        case OverlayCommand::None:
            break;
    }
}

void SessionEventLoop::toggle_fullscreen() {
    // SDL's desktop fullscreen flag includes the SDL_WINDOW_FULLSCREEN bit, so this test
    // recognises both kinds of fullscreen.
    if ((SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0) {
        SDL_SetWindowFullscreen(window_, 0);
    } else {
        SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP);
    }
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    launcher_.on_window_resized(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
}

void SessionEventLoop::toggle_mute() {
    const bool muted = launcher_.toggle_mute();
    if (overlay_ != nullptr) overlay_->set_muted(muted);
}

// Suspends the capture when a panel opens and restores it on closing. Only a capture taken away
// here is given back: if the mouse was free at opening, the flag stays false and the mouse stays
// free. Repeated calls without a change of state leave relative mode alone.
void SessionEventLoop::sync_mouse_with_overlay() {
    const bool modal = overlay_modal();
    prev_modal_ = modal;
    if (!client_cursor_enabled()) {
        if (modal && relative_mode()) {
            set_relative_mode(false);
            released_for_overlay_ = true;
        } else if (!modal && released_for_overlay_) {
            set_relative_mode(true);
            released_for_overlay_ = false;
        }
        launcher_.update_input_capture();
    }
    launcher_.set_panel_open(modal);
}

// Applies the current mouse state to the system cursor and the raw input, acting only on a change
// because it runs every turn. The client cursor scheme does not use it.
void SessionEventLoop::update_mouse_capture() {
    if (client_cursor_enabled()) return;
    const bool relative = relative_mode();
    const bool show = !relative;
    if (cursor_shown_ != show) {
        SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE);
        cursor_shown_ = show;
    }
    // An open modal panel counts as captured although relative mode is off, so raw mouse input
    // keeps flowing and opening a panel does not release the buttons.
    const bool captured = relative || overlay_modal();
    if (captured_shown_ != captured) {
        if (RawInputWin* raw = launcher_.raw_input()) raw->set_emit_mouse(captured);
        // Runs only on a change from captured to free; with no earlier state stored,
        // value_or(false) skips it.
        if (captured_shown_.value_or(false) && !captured) launcher_.release_pointer_buttons();
        captured_shown_ = captured;
        spdlog::info("Session: mouse {}", captured ? "to the game" : "released to the desktop");
    }
}

}  // namespace tw
