/*
 * Controls the session overlay: first-frame status, statistics, menu and quality picker. Setters
 * called from outside store state under one mutex, and render() later copies that state into the
 * user interface, draws it and carries out the actions it has queued. Input goes the other way:
 * handle_event() feeds the interface while a panel is open, then runs the actions that result.
 * Actions change panel state directly, call a callback, or leave a command for take_command() to
 * collect. The user interface is created lazily in the first render() that has a bound target, so
 * attach() must come first, and detach() tears it down.
 */
#include "overlay/overlay.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "common/engine_language.h"
#include "common/first_frame_timeline.h"
#include "overlay/overlay_texts.h"
#include "platform/clock/clock.h"
#include "platform/gpu/device.h"
#include "ui/gl_render_interface.h"

namespace tw::overlay {
namespace {

constexpr std::uint64_t kFirstFrameWarnMs = 5000;

// The starter used outside tests. It passes the result of init() back, so a false here ends in
// render() switching the overlay off.
bool default_start(OverlayUi& ui, ui::RenderInterface* render, int w, int h, float dp) {
    return ui.init(render, w, h, dp);
}

}  // namespace

Overlay::Overlay() : Overlay(default_start) {}

Overlay::Overlay(UiStarter starter) : starter_(std::move(starter)) {}

// detach() locks and releases the mutex itself, so it has to run before the guard below. With the
// guard taken first, the non-recursive mutex would deadlock.
Overlay::~Overlay() {
    detach();
    std::lock_guard lock(mutex_);
    on_transparency_ = nullptr;
    on_bitrate_ = nullptr;
}

// Derives both atomics from the panel flags. It expects the mutex to be held and must follow every
// change to those flags, since visible() and modal() read only the atomics, without locking.
// Statistics or the first-frame status make the overlay visible but not modal; only the menu and
// the quality picker do both.
void Overlay::recompute() {
    const bool v = stats_ || menu_ || quality_ || first_on_;
    visible_.store(v, std::memory_order_release);
    modal_.store(menu_ || quality_, std::memory_order_release);
}

void Overlay::attach(SDL_Window* window, gpu::Device* device, std::uint64_t start_us) {
    std::lock_guard lock(mutex_);
    // A second attach without a detach in between changes nothing, so the first window, device and
    // start time stay in force.
    if (attached_ || window == nullptr || device == nullptr) return;
    window_ = window;
    device_ = device;
    attached_ = true;
    attach_ms_ = now_us() / 1000;
    first_on_ = true;
    first_warned_ = false;
    first_stage_ = 0;
    decoded_ = 0;
    // A start time of 0 means the caller has none, and timing then begins at the attach itself.
    first_start_us_ = start_us != 0 ? start_us : now_us();
    const char* env = std::getenv("TW_OVERLAY_STATS");
    // The variable can only switch statistics on. Any value not beginning with '1' leaves the flag
    // as it was.
    if (env != nullptr && env[0] == '1') stats_ = true;
    recompute();
}

void Overlay::detach() {
    std::lock_guard lock(mutex_);
    if (!attached_) return;
    // The interface is shut down and released before the render interface, because it was started
    // with a raw pointer to that object.
    if (ui_) ui_->shutdown();
    ui_.reset();
    render_.reset();
    stats_ = menu_ = quality_ = false;
    // Clearing the previous-frame flags makes a panel opened after the next attach count as newly
    // opened and receive focus again.
    prev_menu_ = prev_quality_ = false;
    first_on_ = false;
    attached_ = false;
    window_ = nullptr;
    device_ = nullptr;
    visible_.store(false);
    modal_.store(false);
}

// Turns a stage from current_stage() into the log wording that names what is still awaited. Stage
// 2 takes the default branch.
std::string Overlay::stage_text(int stage) const {
    switch (stage) {
        case 0: return "no video datagram has arrived (inbound media path)";
        case 1: return "video datagrams arrive but no keyframe (agent IDR / SPS-PPS)";
        default: return "a keyframe arrived but nothing decoded (decoder/renderer)";
    }
}

// Tests the later milestone first, so the furthest point reached wins: with both a datagram and a
// keyframe recorded the result is 2, not 1. A stored time of 0 means the event has not happened.
int Overlay::current_stage() const {
    const auto& t = first_frame_timeline();
    if (t.first_keyframe_us.load() != 0) return 2;
    if (t.first_datagram_us.load() != 0) return 1;
    return 0;
}

void Overlay::end_first_frame() {
    first_on_ = false;
    recompute();
}

// Flips one panel and keeps the menu and the quality picker mutually exclusive by closing the
// other when one opens. Statistics are independent of both. An unknown panel number changes
// nothing.
void Overlay::toggle(int panel) {
    std::lock_guard lock(mutex_);
    // Without a user interface nothing could show, and an invisible open menu would hold the game's input back.
    if (failed_) return;
    if (panel == kPanelStats) {
        stats_ = !stats_;
        // Hiding statistics while still waiting for a picture also dismisses the first-frame
        // status. advance_first_frame() then returns at once, so the wait is logged here instead,
        // with the stage reached so far.
        if (!stats_ && first_on_) {
            const std::uint64_t ms = (now_us() - first_start_us_) / 1000;
            spdlog::info("Overlay: first-frame status hidden by the user after {} ms — {}", ms,
                         stage_text(current_stage()));
            first_on_ = false;
        }
    } else if (panel == kPanelMenu) {
        menu_ = !menu_;
        if (menu_) quality_ = false;
    } else if (panel == kPanelQuality) {
        quality_ = !quality_;
        if (quality_) menu_ = false;
    }
    recompute();
}

// Closes the menu and the picker but leaves statistics alone. The result tells the caller whether
// anything was open to close.
bool Overlay::close_panels() {
    std::lock_guard lock(mutex_);
    const bool was = menu_ || quality_;
    menu_ = quality_ = false;
    recompute();
    return was;
}

// Snaps the value to a step of 25 and does not call the transparency callback, which is reserved
// for changes made through the "hud-see" action.
void Overlay::set_hud_transparency(int percent) {
    std::lock_guard lock(mutex_);
    transparency_ = round_transparency(percent);
}

void Overlay::on_hud_transparency(std::function<void(int)> callback) {
    std::lock_guard lock(mutex_);
    on_transparency_ = std::move(callback);
}

void Overlay::on_bitrate_request(std::function<void(int)> callback) {
    std::lock_guard lock(mutex_);
    on_bitrate_ = std::move(callback);
}

// Serves as a fallback only: set_session_info() uses it when a snapshot reports no frame rate, so
// a new value shows with the next such snapshot.
void Overlay::set_target_fps(int fps) {
    std::lock_guard lock(mutex_);
    target_fps_ = fps;
}

void Overlay::set_scale_mode(std::uint8_t mode) {
    std::lock_guard lock(mutex_);
    scale_mode_ = mode;
}

void Overlay::set_muted(bool muted) {
    std::lock_guard lock(mutex_);
    muted_ = muted;
}

void Overlay::set_window_state(bool fullscreen, bool captured) {
    std::lock_guard lock(mutex_);
    fullscreen_ = fullscreen;
    captured_ = captured;
}

void Overlay::set_hotkeys(const Hotkeys& hotkeys) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kHotkeyCount; ++i) keys_[i] = hotkey_label(hotkeys[i]);
}

// Reads and clears the single command slot in one locked step, so a command is handed out once.
// There is no queue: a second command issued before this call replaces the first.
OverlayCommand Overlay::take_command() {
    std::lock_guard lock(mutex_);
    const OverlayCommand c = command_;
    command_ = OverlayCommand::None;
    return c;
}

// Replaces the snapshot without losing known values. An empty machine name or a negative amount
// means "not supplied", and is filled from the previous snapshot or, failing that, from the
// account data. For example, with 5000 known from the account, a snapshot carrying balance -1 ends
// up with 5000, while one carrying 0 keeps 0.
void Overlay::set_session_info(const HudSnapshot& snapshot, const std::string& codec_label) {
    std::lock_guard lock(mutex_);
    // The fallbacks are read before the assignment below overwrites the old snapshot.
    std::string name = snapshot_.machine_name.empty() && account_arrived_ ? account_machine_ : snapshot_.machine_name;
    std::int64_t balance = snapshot_.balance < 0 && account_arrived_ ? account_balance_ : snapshot_.balance;
    std::int64_t spent = snapshot_.spent < 0 && account_arrived_ ? account_spent_ : snapshot_.spent;
    snapshot_ = snapshot;
    if (snapshot_.machine_name.empty()) snapshot_.machine_name = std::move(name);
    if (account_arrived_ && snapshot_.balance < 0) snapshot_.balance = balance;
    if (account_arrived_ && snapshot_.spent < 0) snapshot_.spent = spent;
    if (snapshot_.codec_text.empty()) snapshot_.codec_text = codec_label;
    if (snapshot_.video_fps == 0 && target_fps_ > 0) snapshot_.video_fps = static_cast<std::uint32_t>(target_fps_);
    // The current bit rate follows each snapshot, so a value chosen in the quality picker is shown
    // until the next one arrives.
    bitrate_kbps_ = static_cast<int>(snapshot_.rate_kbps);
    codec_label_ = codec_label;
}

void Overlay::set_decoded_count(std::uint64_t decoded) {
    std::lock_guard lock(mutex_);
    decoded_ = decoded;
}

// Keeps the account values separately as a fallback for later snapshots, and also writes them into
// the current one so that statistics show them without waiting for set_session_info().
void Overlay::set_account_info(std::int32_t elapsed_sec, std::int64_t balance, std::int64_t spent,
                               const std::string& machine) {
    std::lock_guard lock(mutex_);
    account_elapsed_ = elapsed_sec;
    account_balance_ = balance;
    account_spent_ = spent;
    account_machine_ = machine;
    account_arrived_ = true;
    snapshot_.machine_name = machine;
    snapshot_.balance = balance;
    snapshot_.spent = spent;
}

// Runs from render() with the mutex held and moves the first-frame wait along. The wait ends on
// the first call that finds a decoded frame. Until then it logs one warning at 5000 ms, and after
// that one line each time the stage changes. Stage changes before the warning are not logged.
void Overlay::advance_first_frame() {
    if (!first_on_) return;
    const std::uint64_t now = now_us();
    // The subtraction is unsigned, so a start time later than now is reported as 0 rather than as
    // a huge number.
    const std::uint64_t elapsed_ms = now > first_start_us_ ? (now - first_start_us_) / 1000 : 0;
    if (decoded_ > 0) {
        auto& t = first_frame_timeline();
        // Both times get the same value: this draw call is where decoding is noticed and where the
        // picture counts as presented.
        t.first_decoded_us.store(now);
        t.first_presented_us.store(now);
        end_first_frame();
        spdlog::info("Overlay: first frame presented {} ms after the session window opened (the black screen) — {}",
                     elapsed_ms,
                     timeline_text(first_start_us_, t.first_datagram_us.load(), t.first_keyframe_us.load(),
                                   t.first_decoded_us.load(), t.first_presented_us.load()));
        return;
    }
    const int stage = current_stage();
    if (!first_warned_) {
        if (elapsed_ms >= kFirstFrameWarnMs) {
            first_warned_ = true;
            // Remembering the stage named in the warning keeps the branch below quiet until that
            // stage really changes.
            first_stage_ = stage;
            spdlog::warn("Overlay: still no picture after {} ms — {}", elapsed_ms, stage_text(stage));
        }
    } else if (stage != first_stage_) {
        first_stage_ = stage;
        spdlog::info("Overlay: first-frame stage advanced — {}", stage_text(stage));
    }
}

// Draws one frame. The first check is a lock-free exit for the usual case of nothing to show.
// Visibility is tested again under the mutex because advance_first_frame() may just have ended the
// only thing that was visible. After a failed start the first-frame status still keeps visible()
// true, so its timing and logging go on without drawing.
void Overlay::render() {
    if (!visible()) return;
    std::lock_guard lock(mutex_);
    advance_first_frame();
    if (!attached_ || failed_ || !visible()) return;
    gpu::Texture* target = device_->bound_render_target();
    if (target == nullptr) return;
    const int w = static_cast<int>(target->desc().width), h = static_cast<int>(target->desc().height);
    if (w <= 0 || h <= 0) return;
    if (!ui_) {
        // shared_from_this() requires the device to be owned by a shared_ptr already.
        render_ = std::make_unique<ui::GlRenderInterface>(device_->shared_from_this());
        ui_ = std::make_unique<OverlayUi>();
        // The starter runs only when the render interface is usable. Any failure sets failed_,
        // which stops further attempts on later frames and makes toggle() do nothing.
        if (!render_->ok() || !starter_(*ui_, render_.get(), w, h, dp_ratio_for_height(h))) {
            spdlog::error("Overlay: RmlUi did not start (document or fonts) - overlay off");
            ui_.reset();
            render_.reset();
            failed_ = true;
            // Nothing can show any more: the panels close so nothing holds the game's input back.
            stats_ = menu_ = quality_ = false;
            recompute();
            return;
        }
        spdlog::info("Overlay: RmlUi on Direct3D 11, {}x{}", w, h);
    }
    // handle_event() uses this size to convert window coordinates into target pixels.
    target_w_ = w;
    target_h_ = h;
    render_->set_viewport(w, h);
    ui_->resize(w, h, dp_ratio_for_height(h));
    update_model();
    // Focus is set only on the frame where a panel opens. Doing it on every frame would pull the
    // selection back after each Tab or arrow key.
    if (menu_ && !prev_menu_) ui_->focus("menu-continue");
    if (quality_ && !prev_quality_) ui_->focus("quality-current");
    prev_menu_ = menu_;
    prev_quality_ = quality_;
    render_->begin_frame();
    ui_->update();
    render_->end_frame();
    // Actions run after the frame is finished, so their effect on the panels appears in the next
    // one.
    take_actions();
}

// Copies the controller's state into the named values of the interface. The visibility flags are
// set every time, but the contents of a panel only while it is open, which saves building texts
// nobody sees.
void Overlay::update_model() {
    const bool ru = engine_language() == kLanguageRussian;
    auto t = [ru](int n) { return std::string(text(n, ru)); };
    auto h = [ru](int n) { return std::string(hud_text(n, ru)); };
    OverlayUi& ui = *ui_;
    ui.set_flag("first", first_on_);
    ui.set_flag("stats", stats_);
    ui.set_flag("menu", menu_);
    ui.set_flag("quality", quality_);
    const std::uint64_t now = now_us();
    if (first_on_) {
        ui.set_text("first_text", t(245));
        const std::uint64_t ms = now > first_start_us_ ? (now - first_start_us_) / 1000 : 0;
        char buf[32] = "";
        // The waiting time appears from one second on, with one decimal: 999 ms leaves the text
        // empty, 4300 ms gives "4.3" and the unit.
        if (ms > 999) std::snprintf(buf, sizeof buf, "%.1f\xC2\xA0", static_cast<double>(ms) / 1000.0);
        ui.set_text("first_time", ms > 999 ? buf + t(255) : std::string());
    }
    // Session time comes from the account once it has delivered a positive value. Until then it is
    // counted from attach().
    std::int64_t seconds = 0;
    if (account_arrived_ && account_elapsed_ > 0) {
        seconds = account_elapsed_;
    } else {
        const std::uint64_t now_ms = now / 1000;
        seconds = now_ms > attach_ms_ ? static_cast<std::int64_t>((now_ms - attach_ms_) / 1000) : 0;
    }
    const std::string elapsed = elapsed_text(seconds);
    if (stats_) {
        ui.set_text("hud_see", std::to_string(transparency_));
        ui.set_text("stats_title", t(206));
        ui.set_text("elapsed", elapsed);
        const HeaderCells cells = header_cells(snapshot_, first_on_);
        ui.set_text("fps_label", h(0));
        ui.set_text("fps", cells.fps);
        ui.set_flag("fps_warn", cells.fps_warn);
        ui.set_text("ping_label", h(1));
        ui.set_text("ping", cells.ping);
        ui.set_flag("ping_warn", cells.ping_warn);
        ui.set_text("rate_label", t(256));
        ui.set_text("rate", cells.rate);
        ui.set_rows(stat_rows(snapshot_, codec_label_, ru));
        ui.set_text("menu_key", keys_[kHotkeyMenu]);
        ui.set_text("foot_menu", h(2));
        ui.set_text("stats_key", keys_[kHotkeyStats]);
        ui.set_text("foot_hide", h(3));
    }
    if (menu_) {
        ui.set_text("menu_eyebrow", h(4) + " · " + elapsed);
        ui.set_text("menu_title", t(184));
        ui.set_text("menu_note", t(204));
        ui.set_text("continue_label", t(205));
        ui.set_text("end_label", t(219));
        MenuState m;
        m.stats = stats_;
        m.muted = muted_;
        m.fullscreen = fullscreen_;
        m.captured = captured_;
        m.scale_mode = scale_mode_;
        m.transparency = transparency_;
        for (std::size_t i = 0; i < kHotkeyCount; ++i) m.keys[i] = keys_[i];
        ui.set_items("menu_items", menu_items(m, ru));
    }
    if (quality_) {
        ui.set_text("quality_now", quality_now(bitrate_kbps_, ru));
        ui.set_text("quality_title", t(207));
        ui.set_text("close_label", t(225));
        ui.set_items("quality_items", quality_items(bitrate_kbps_, ru));
    }
}

// Drains the interface's action queue. The caller holds the mutex, which is why this goes to
// run_action() and not to handle_action(), which would lock again.
void Overlay::take_actions() {
    if (!ui_) return;
    std::string id;
    while (ui_->pop_action(id)) run_action(id);
}

// Expects the mutex to be held. Both callbacks are called from here under that mutex, so they must
// not call back into a locking method of this class or they deadlock. Fullscreen, mute, scale, end
// and mouse only leave a command; the matching labels change when the owner reports the new state
// through the setters.
void Overlay::run_action(const std::string& action) {
    if (action == "continue") {
        menu_ = false;
    } else if (action == "stats") {
        stats_ = !stats_;
    } else if (action == "quality") {
        menu_ = false;
        quality_ = true;
    } else if (action == "quality-close") {
        quality_ = false;
    } else if (action == "fullscreen") {
        command_ = OverlayCommand::Fullscreen;
    } else if (action == "mute") {
        command_ = OverlayCommand::Mute;
    } else if (action == "scale") {
        command_ = OverlayCommand::NextScale;
    } else if (action == "end") {
        command_ = OverlayCommand::EndSession;
    } else if (action == "mouse") {
        menu_ = false;
        command_ = OverlayCommand::MouseCapture;
    } else if (action == "hud-see") {
        stats_ = true;
        // Steps through 0, 25, 50, 75 and back to 0. Statistics are switched on just above so that
        // the change can be seen.
        transparency_ = transparency_ >= 75 ? 0 : transparency_ + 25;
        if (on_transparency_) on_transparency_(transparency_);
        spdlog::info("Overlay: statistics transparency {}%", transparency_);
    } else if (action.rfind("q:", 0) == 0) {
        char* end = nullptr;
        const char* digits = action.c_str() + 2;
        const long v = std::strtol(digits, &end, 10);
        // Only a whole decimal number above 0 is a bit rate.
        if (end != digits && *end == '\0' && v > 0 && v <= 1000000) {
            bitrate_kbps_ = static_cast<int>(v);
            if (on_bitrate_) on_bitrate_(bitrate_kbps_);
        }
    } else {
        spdlog::warn("Overlay: unknown command '{}'", action);
    }
    recompute();
}

void Overlay::handle_action(const std::string& id) {
    std::lock_guard lock(mutex_);
    run_action(id);
}

// Offers an event to an open panel and returns true if it was used up. With no modal panel, or
// before the first drawn frame has created the interface, everything is passed on.
bool Overlay::handle_event(const SDL_Event& e) {
    std::lock_guard lock(mutex_);
    if (!attached_ || !ui_ || !(menu_ || quality_)) return false;
    int ww = 0, wh = 0;
    SDL_GetWindowSize(window_, &ww, &wh);
    // Mouse positions arrive in window units while the interface works in target pixels. A
    // 1280-wide window on a 2560-wide target gives 2.0, so x = 100 becomes 200. An unknown size
    // falls back to 1.0.
    const float sx = ww > 0 && target_w_ > 0 ? static_cast<float>(target_w_) / static_cast<float>(ww) : 1.0f;
    const float sy = wh > 0 && target_h_ > 0 ? static_cast<float>(target_h_) / static_cast<float>(wh) : 1.0f;
    bool consumed = false;
    switch (e.type) {
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_LEAVE) ui_->mouse_leave();
            return false;
        case SDL_KEYDOWN: {
            const SDL_Keycode k = e.key.keysym.sym;
            const bool shift = (e.key.keysym.mod & KMOD_SHIFT) != 0;
            if (k == SDLK_TAB) {
                ui_->navigate(shift ? 1 : 0);
                consumed = true;
            } else if (k == SDLK_RETURN || k == SDLK_SPACE || k == SDLK_KP_ENTER) {
                // With Shift held, the confirming keys are left to the caller.
                if (shift) return false;
                ui_->navigate(4);
                consumed = true;
            } else if (k == SDLK_DOWN) {
                ui_->navigate(3);
                consumed = true;
            } else if (k == SDLK_UP) {
                ui_->navigate(2);
                consumed = true;
            } else {
                return false;
            }
            break;
        }
        case SDL_MOUSEMOTION:
            ui_->mouse_move(static_cast<int>(static_cast<float>(e.motion.x) * sx),
                            static_cast<int>(static_cast<float>(e.motion.y) * sy));
            consumed = true;
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            // The pointer is moved first so that the button acts on the position of this event,
            // not on that of an earlier motion.
            ui_->mouse_move(static_cast<int>(static_cast<float>(e.button.x) * sx),
                            static_cast<int>(static_cast<float>(e.button.y) * sy));
            const int b = e.button.button == SDL_BUTTON_LEFT ? 0 : e.button.button == SDL_BUTTON_RIGHT ? 1
                          : e.button.button == SDL_BUTTON_MIDDLE ? 2 : -1;
            // Other buttons are not forwarded, yet still count as consumed.
            if (b >= 0) ui_->mouse_button(b, e.type == SDL_MOUSEBUTTONDOWN);
            consumed = true;
            break;
        }
        case SDL_MOUSEWHEEL:
            ui_->mouse_wheel(static_cast<float>(-e.wheel.y));
            consumed = true;
            break;
        default:
            return false;
    }
    // Runs what this event triggered straight away, without waiting for the next render().
    take_actions();
    return consumed;
}

int Overlay::hud_transparency() const {
    std::lock_guard lock(mutex_);
    return transparency_;
}

int Overlay::current_bitrate() const {
    std::lock_guard lock(mutex_);
    return bitrate_kbps_;
}

bool Overlay::first_frame_on() const {
    std::lock_guard lock(mutex_);
    return first_on_;
}

bool Overlay::ui_failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

// The pointer is valid only during the call. `fn` runs with the mutex held, so it must not call a
// locking method of this class.
void Overlay::with_ui(const std::function<void(OverlayUi*)>& fn) {
    std::lock_guard lock(mutex_);
    fn(ui_.get());
}

}  // namespace tw::overlay
