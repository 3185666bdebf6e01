#pragma once
// The overlay controller: the first-frame status, the statistics display, the
// session menu and the quality picker. The event loop drives it on the main
// thread; it draws on the render thread through the session's draw hook, with
// its own mutex taken inside the present lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "overlay/overlay_model.h"
#include "overlay/overlay_ui.h"
#include "overlay/session_overlay.h"

namespace tw::ui {
class GlRenderInterface;
}

namespace tw::overlay {

class Overlay final : public SessionOverlay {
public:
    // How the user interface is started; tests replace it to make it fail.
    using UiStarter = std::function<bool(OverlayUi&, ui::RenderInterface*, int width, int height, float dp)>;

    Overlay();
    explicit Overlay(UiStarter starter);
    ~Overlay() override;
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    bool visible() const override { return visible_.load(std::memory_order_acquire); }
    bool modal() const override { return modal_.load(std::memory_order_acquire); }

    void attach(SDL_Window* window, gpu::Device* device, std::uint64_t start_us) override;
    void detach() override;
    void toggle(int panel) override;
    bool close_panels() override;
    void set_hud_transparency(int percent) override;
    void on_hud_transparency(std::function<void(int)> callback) override;
    void on_bitrate_request(std::function<void(int)> callback) override;
    void set_target_fps(int fps) override;
    void set_scale_mode(std::uint8_t mode) override;
    void set_muted(bool muted) override;
    void set_window_state(bool fullscreen, bool captured) override;
    void set_hotkeys(const Hotkeys& hotkeys) override;
    OverlayCommand take_command() override;
    bool handle_event(const SDL_Event& event) override;
    void set_session_info(const HudSnapshot& snapshot, const std::string& codec_label) override;
    void set_decoded_count(std::uint64_t decoded) override;
    void set_account_info(std::int32_t elapsed_sec, std::int64_t balance, std::int64_t spent,
                          const std::string& machine) override;
    void render() override;

    // What a click with this action id does (clicks arrive here through the UI).
    void handle_action(const std::string& id);

    // For tests: state that the player sees.
    int hud_transparency() const;
    int current_bitrate() const;
    bool first_frame_on() const;
    bool ui_failed() const;
    // Runs `fn` with the user interface under the mutex (null before the first drawn frame).
    void with_ui(const std::function<void(OverlayUi*)>& fn);

private:
    void recompute();
    void advance_first_frame();
    void end_first_frame();
    void update_model();
    void take_actions();
    void run_action(const std::string& id);
    std::string stage_text(int stage) const;
    int current_stage() const;

    UiStarter starter_;
    mutable std::mutex mutex_;
    std::atomic<bool> visible_{false};
    std::atomic<bool> modal_{false};

    SDL_Window* window_ = nullptr;
    gpu::Device* device_ = nullptr;
    bool attached_ = false;
    bool failed_ = false;
    std::unique_ptr<ui::GlRenderInterface> render_;
    std::unique_ptr<OverlayUi> ui_;
    int target_w_ = 0, target_h_ = 0;

    bool first_on_ = false, first_warned_ = false;
    std::uint64_t first_start_us_ = 0;
    std::uint64_t decoded_ = 0;
    int first_stage_ = 0;

    bool stats_ = false, menu_ = false, quality_ = false;
    bool prev_menu_ = false, prev_quality_ = false;
    int transparency_ = 0;
    bool fullscreen_ = false, captured_ = false, muted_ = false;
    std::uint8_t scale_mode_ = 0;
    std::string keys_[kHotkeyCount] = {"F1", "Shift+Alt+E", "Shift+Alt+Q", "Shift+Alt+M", "F11", "Ctrl+Alt+M"};

    std::int32_t account_elapsed_ = 0;
    std::int64_t account_balance_ = -1, account_spent_ = -1;
    std::string account_machine_;
    bool account_arrived_ = false;
    std::uint64_t attach_ms_ = 0;

    int target_fps_ = 0;
    int bitrate_kbps_ = 0;
    std::string codec_label_;
    HudSnapshot snapshot_;

    std::function<void(int)> on_transparency_, on_bitrate_;
    OverlayCommand command_ = OverlayCommand::None;
};

}  // namespace tw::overlay
