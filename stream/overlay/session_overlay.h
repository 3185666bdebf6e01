#pragma once
// What the session window needs of the overlay (first-frame status,
// statistics, session menu, quality picker): its panel state, the events it
// takes while a panel is modal, the commands it leaves for the event loop,
// and what the draw hook feeds it. The overlay controller implements it; a
// session without an overlay passes none and runs without one.
#include <SDL.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/hotkeys.h"
#include "common/hud_snapshot.h"

namespace tw {

namespace gpu {
class Device;
}

// What the overlay asks the event loop to do.
enum class OverlayCommand : int {
    None = 0,
    EndSession = 1,
    Fullscreen = 2,
    MouseCapture = 3,
    Mute = 4,
    NextScale = 5,
};

// Panels for toggle().
inline constexpr int kPanelStats = 0;
inline constexpr int kPanelMenu = 1;
inline constexpr int kPanelQuality = 2;

class SessionOverlay {
public:
    virtual ~SessionOverlay() = default;

    // Something shows (a panel or the first-frame status).
    virtual bool visible() const = 0;
    // The menu or the quality picker is open.
    virtual bool modal() const = 0;

    // Draws on the renderer's device from now on; `start_us` starts the first-frame status.
    virtual void attach(SDL_Window* window, gpu::Device* device, std::uint64_t start_us) = 0;
    virtual void set_hotkeys(const Hotkeys& hotkeys) = 0;
    virtual void set_scale_mode(std::uint8_t mode) = 0;
    virtual void set_target_fps(int fps) = 0;
    virtual void set_hud_transparency(int percent) = 0;
    virtual void on_hud_transparency(std::function<void(int)> callback) = 0;
    virtual void on_bitrate_request(std::function<void(int)> callback) = 0;

    virtual void set_window_state(bool fullscreen, bool captured) = 0;
    // True when the overlay consumed the event.
    virtual bool handle_event(const SDL_Event& event) = 0;
    // The pending command, cleared.
    virtual OverlayCommand take_command() = 0;
    // Closes the menu and the picker; true when one was open.
    virtual bool close_panels() = 0;
    virtual void toggle(int panel) = 0;
    virtual void set_muted(bool muted) = 0;

    // Render thread, from the draw hook.
    virtual void set_session_info(const HudSnapshot& snapshot, const std::string& codec_label) = 0;
    virtual void set_decoded_count(std::uint64_t decoded) = 0;
    virtual void set_account_info(std::int32_t elapsed_sec, std::int64_t balance_cents, std::int64_t spent_cents,
                                  const std::string& machine) = 0;
    virtual void render() = 0;

    virtual void detach() = 0;
};

}  // namespace tw
