#pragma once
// The session window: its creation and set-up, the subclassed window
// procedure that hands raw input to the session at once, and the two small
// functions the entry gives the overlay and the Launcher: the HUD feed (render
// thread) and the bit-rate request.
#include <SDL.h>

#include <cstdint>
#include <functional>

#include "common/hotkeys.h"
#include "main/account_status.h"
#include "overlay/session_overlay.h"
#include "session/connection_params.h"

namespace tw {

class Launcher;

inline constexpr const char* kSessionWindowTitle = "Tarn Whistle";
inline constexpr const char* kSessionWindowProperty = "Tarnwhistle_LauncherCtx";
inline constexpr int kWindowIconSize = 64;

// Maximized on the usable bounds of display 0 when they are at least 320x240,
// else centred with the stream size (1280x720 when that is not set). Null on
// failure (SDL's error text says why).
SDL_Window* create_session_window(const ConnectionParams& params);

// Icon, raise, grab and relative mouse mode unless `no_grab`, system-window events.
// Returns whether the native window handle is known.
bool set_up_session_window(SDL_Window* window, bool no_grab);

// SDL can tell the window's native handle.
bool native_window_handle_known(SDL_Window* window);

// The built-in 64x64 RGBA icon (256 bytes per row).
const std::uint8_t* window_icon_pixels();

// Subclasses the window procedure so raw input reaches the Launcher as it
// arrives; false when the window cannot be subclassed.
bool subclass_session_window(SDL_Window* window, Launcher& launcher);
// Removes the property and puts the previous procedure back.
void restore_session_window(SDL_Window* window);

// The Launcher's draw hook: feeds the overlay (while it shows) and lets it draw.
std::function<void()> make_feed_hud(SessionOverlay* overlay, Launcher& launcher, AccountStatus& account);

// "HEVC", "AV1" or "H.264" for the codec number the agent chose.
const char* codec_label(std::uint8_t codec);

// The overlay's quality picker: "set_settings" with the new bit rate.
void request_bitrate(Launcher& launcher, int kbps);

}  // namespace tw
