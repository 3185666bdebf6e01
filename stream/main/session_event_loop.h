#pragma once
// The main thread's side of a running session: SDL events, the special keys
// and hotkeys, the overlay's commands, and the bookkeeping of who has the
// mouse (the game in relative mode, an open overlay panel, or the desktop).
#include <SDL.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "common/hotkeys.h"
#include "overlay/session_overlay.h"

namespace tw {

class ClientCursor;
class Launcher;

struct EventLoopOptions {
    bool stream_mode = false;  // write the streaming line
    bool no_grab = false;      // "--no-grab": clicks never capture the mouse
    Hotkeys hotkeys = default_hotkeys();
    std::uint8_t video_scale = 0;  // the picture scale the session started with
    // The process's shutdown flag (stop signals).
    std::function<bool()> stop_requested;
};

class SessionEventLoop {
public:
    // `overlay` and `cursor` may be null (no overlay, no client cursor).
    SessionEventLoop(Launcher& launcher, SDL_Window* window, SessionOverlay* overlay, ClientCursor* cursor,
                     EventLoopOptions options);

    // Turns while nothing ended the session and the Launcher runs; an
    // exception ends the loop with a log line.
    void run();
    // One turn; false when the loop must end now (the shutdown flag).
    bool turn();

    bool quit() const { return quit_; }
    bool ended_from_menu() const { return ended_from_menu_; }
    bool streaming_sent() const { return streaming_sent_; }
    bool released_for_overlay() const { return released_for_overlay_; }
    std::uint8_t video_scale() const { return video_scale_; }

private:
    bool client_cursor_enabled() const;
    bool overlay_modal() const;
    bool overlay_visible() const;
    bool relative_mode() const;
    void set_relative_mode(bool on);

    void handle_event(const SDL_Event& event);
    void on_key_down(const SDL_KeyboardEvent& key);
    void on_mouse_button_down(const SDL_Event& event);
    void run_overlay_command(OverlayCommand command);
    void toggle_fullscreen();
    void toggle_mute();
    void sync_mouse_with_overlay();
    void update_mouse_capture();

    Launcher& launcher_;
    SDL_Window* window_;
    SessionOverlay* overlay_;
    ClientCursor* cursor_;
    EventLoopOptions options_;

    bool quit_ = false;
    bool ended_from_menu_ = false;
    bool streaming_sent_ = false;
    bool released_for_overlay_ = false;
    bool prev_modal_ = false;
    std::optional<bool> cursor_shown_;
    std::optional<bool> captured_shown_;
    std::uint64_t last_redraw_us_ = 0;
    std::uint8_t video_scale_ = 0;
};

// The hotkey code of a key: for the letters and digits the character of the
// key's position (so bindings do not follow the keyboard layout), else the keycode.
std::uint32_t hotkey_code(const SDL_Keysym& key);

}  // namespace tw
