/*
 * Chooses between a released, absolute or relative mouse and draws the host's pointer locally when
 * its shape is at hand. update() drives it: it takes shapes and state from the feed, steadies the
 * host's visibility through run_filter(), derives the mode and what to show, applies both to SDL,
 * then passes held buttons between raw input and abs_buttons_ and sends feedback. handle_event()
 * relies on the mode update() left behind and sends pointer events only in absolute mode. finish()
 * logs the totals and gives the mouse and cursor back.
 */
#include "media/client_cursor.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/clock/clock.h"

namespace tw {
namespace {
// The cache keeps at most this many shapes with their SDL cursors.
constexpr std::size_t kMaxCachedShapes = 32;
// A cursor made at a scale this close to the wanted one is reused.
constexpr double kScaleTolerance = 0.05;
}  // namespace

const char* cursor_mode_name(int mode) {
    switch (mode) {
        case ClientCursor::kReleased: return "released";
        case ClientCursor::kAbsolute: return "absolute";
        case ClientCursor::kRelative: return "relative";
        default: return "?";
    }
}

// The capability is read once, here. Without it update(), handle_event() and finish() return at
// once, so a cap granted later has no effect on this object.
ClientCursor::ClientCursor(ClientCursorHost& host, SDL_Window* window, bool captured)
    : host_(host),
      window_(window),
      enabled_((host.granted_caps() & kCapClientCursor) != 0),
      captured_(captured) {}

ClientCursor::~ClientCursor() {
    // After SDL has shut down its cursors are gone with it.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        // The default cursor goes up first so that the one on screen is not among those freed.
        // After finish() the cache is empty and the cursor is left alone.
        if (!cache_.empty()) show_system_cursor();
        free_cursors();
    }
    cache_.clear();
}

void ClientCursor::refresh_mapping() {
    CursorRenderLayout layout;
    int w = 0, h = 0;
    if (window_ != nullptr) SDL_GetWindowSize(window_, &w, &h);
    // A failed query may have left the layout half filled, so it is replaced by a default one
    // before the mapping is built.
    if (!host_.render_layout(layout)) layout = CursorRenderLayout{};
    mapping_ = CursorMapping::make(w, h, layout);
}

// The difference is unsigned, so now must not lie before last_state. A state exactly stale_after
// old still counts as fresh.
bool ClientCursor::state_fresh(std::uint64_t now) const {
    return filter_.has_state && now - filter_.last_state <= tuning_.stale_after;
}

// Debounces the host's pointer visibility. The output flips only after the wanted value has stood
// for show_after or hide_after, and too many flips within flap_window force it to hidden for
// flap_hold. A hold_until of zero means no hold is running.
bool ClientCursor::run_filter(std::uint64_t now) {
    Filter& f = filter_;
    if (f.hold_until != 0) {
        if (now < f.hold_until) return false;
        f.hold_until = 0;
        // Flips from before the hold are forgotten; otherwise the first flip after it could count
        // with them and start another hold.
        f.ring_fill = 0;
    }
    const bool fresh = state_fresh(now);
    const bool wanted = fresh ? f.last_visible : false;
    if (wanted == f.output) return f.output;
    // Stale state counts as hidden from the moment it went stale, so a visible pointer drops out
    // stale_after + hide_after after the last state.
    const std::uint64_t reference = fresh ? f.visible_changed : f.last_state + tuning_.stale_after;
    const std::uint64_t needed = wanted ? tuning_.show_after : tuning_.hide_after;
    if (now < reference || now - reference < needed) return f.output;
    // Only showing is throttled; hiding is never delayed by the previous flip.
    if (wanted && f.changed_once && now - f.last_change < tuning_.min_show_interval) return f.output;

    ++counters_.mode_flips;
    f.output = wanted;
    f.changed_once = true;
    f.last_change = now;
    f.ring[f.ring_writes % f.ring.size()] = now;
    ++f.ring_writes;
    f.ring_fill = std::min(f.ring_fill + 1, f.ring.size());

    int recent = 0;
    for (std::size_t i = 0; i < f.ring_fill; ++i) {
        // Walks from the newest flip back: after the first write, i = 0 reads slot 0. The ring
        // bounds the count, so flap_changes must not exceed its size or the hold can't trigger.
        const std::uint64_t t = f.ring[(f.ring_writes - 1 - i) % f.ring.size()];
        if (now - t <= tuning_.flap_window) ++recent;
    }
    if (recent >= tuning_.flap_changes) {
        f.output = false;
        ++counters_.flap_holds;
        f.hold_until = now + tuning_.flap_hold;
    }
    return f.output;
}

// A shape SDL refused counts as not ready, so feedback_due() asks for it again and update() can
// accept the new copy.
bool ClientCursor::shape_ready(std::uint32_t id) const {
    auto it = cache_.find(id);
    return it != cache_.end() && cursor_shape_valid(it->second.shape) && !it->second.cursor_failed;
}

// Returns the SDL cursor for a cached shape at the current scale, making it on first use or when
// the scale has moved. Null means the shape is absent, invalid or refused, and update() then hides
// the pointer. The cache entry owns the cursor, so callers must not free it.
SDL_Cursor* ClientCursor::cursor_for_shape(std::uint32_t id, std::uint64_t now) {
    auto it = cache_.find(id);
    if (it == cache_.end()) return nullptr;
    CacheEntry& e = it->second;
    e.last_use = now;
    // A shape SDL refused is tried again only when a new copy of it arrives.
    if (!cursor_shape_valid(e.shape) || e.cursor_failed) return nullptr;
    const double s = cursor_scale(mapping_, state_.screen_width, state_.screen_height);
    // Small scale changes keep the old cursor: one made at 1.0 still serves 1.04, while 1.10 makes
    // a new one.
    if (e.cursor != nullptr && std::fabs(e.scale - s) <= kScaleTolerance) return e.cursor;

    // The surface borrows these pixels without copying them, so image has to stay alive until the
    // surface is freed below.
    CursorShape image = s == 1.0 ? e.shape : resample_cursor(e.shape, s);
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(image.rgba.data(), image.width, image.height, 32,
                                                              image.width * 4, SDL_PIXELFORMAT_RGBA32);
    SDL_Cursor* made = nullptr;
    if (surface != nullptr) {
        made = SDL_CreateColorCursor(surface, image.hot_x, image.hot_y);
        SDL_FreeSurface(surface);
    }
    if (made == nullptr) {
        e.cursor_failed = true;
        return nullptr;
    }
    ++counters_.cursors_created;
    if (e.cursor != nullptr) {
        // If the old cursor is on screen, the new one replaces it before it is freed.
        if (SDL_GetCursor() == e.cursor) SDL_SetCursor(made);
        SDL_FreeCursor(e.cursor);
    }
    e.cursor = made;
    e.scale = s;
    e.cursor_failed = false;
    return made;
}

// Evicts the least recently used shapes until 32 remain. The cursor SDL is showing and the shape
// the latest state names are passed over, since both may be needed again at once.
void ClientCursor::trim_cache() {
    SDL_Cursor* current = SDL_GetCursor();
    while (cache_.size() > kMaxCachedShapes) {
        auto victim = cache_.end();
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->second.cursor != nullptr && it->second.cursor == current) continue;
            if (has_state_ && it->first == state_.shape_id) continue;
            if (victim == cache_.end() || it->second.last_use < victim->second.last_use) victim = it;
        }
        if (victim == cache_.end()) return;
        if (victim->second.cursor != nullptr) SDL_FreeCursor(victim->second.cursor);
        cache_.erase(victim);
    }
}

// Decides whether feedback goes out now and which shape it asks for, with 0 for none. A change of
// drawing_ is due at once and once more after feedback_repeat; otherwise feedback_period sets the
// pace. Call it after drawing_ is final, as it records the value as sent.
bool ClientCursor::feedback_due(std::uint64_t now, bool visible, std::uint32_t& request) {
    Feedback& fb = feedback_;
    bool due = false;
    if (!fb.sent_once || drawing_ != fb.last_drawing) {
        due = true;
        fb.repeat_due = now + tuning_.feedback_repeat;
    } else if (fb.repeat_due != 0 && now >= fb.repeat_due) {
        due = true;
        fb.repeat_due = 0;
    } else if (now - fb.last_sent >= tuning_.feedback_period) {
        due = true;
    }

    // A shape is wanted only while the pointer is visible and its id is not 0. A new id restarts
    // the wait, so a shape that arrives within request_after is never asked for; after that the
    // request repeats each request_interval.
    const std::uint32_t wanted =
        (visible && has_state_ && state_.shape_id != 0 && !shape_ready(state_.shape_id)) ? state_.shape_id : 0;
    if (wanted != fb.requested) {
        fb.requested = wanted;
        fb.missing_since = now;
        fb.requested_before = false;
    }
    request = 0;
    if (fb.requested != 0 && now - fb.missing_since >= tuning_.request_after &&
        (!fb.requested_before || now - fb.last_request >= tuning_.request_interval)) {
        ++counters_.shape_requests;
        fb.last_request = now;
        fb.requested_before = true;
        request = fb.requested;
        due = true;
    }
    if (due) {
        ++counters_.feedback;
        fb.sent_once = true;
        fb.last_drawing = drawing_;
        fb.last_sent = now;
    }
    return due;
}

// When the sender is absent, not running, not keyed or fails to seal, the feedback is dropped, not
// queued. A later one carries the drawing_ of its own time.
void ClientCursor::send_feedback(std::uint32_t request) {
    InputSender* sender = host_.input_sender();
    if (sender == nullptr || !sender->running() || !sender->keyed()) return;
    std::uint8_t datagram[kInputDatagramSize];
    if (!sender->seal(make_cursor_feedback(drawing_, request, now_us()), datagram)) return;
    sender->send_datagram(datagram, sizeof datagram);
}

void ClientCursor::show_system_cursor() {
    SDL_Cursor* system = SDL_GetDefaultCursor();
    if (system != nullptr && SDL_GetCursor() != system) SDL_SetCursor(system);
    SDL_ShowCursor(SDL_ENABLE);
}

void ClientCursor::free_cursors() {
    for (auto& [id, e] : cache_) {
        if (e.cursor != nullptr) SDL_FreeCursor(e.cursor);
        // Nulling the pointer lets this run twice without a double free; the shapes themselves
        // stay cached.
        e.cursor = nullptr;
    }
}

// One pass of the state machine. The order matters: the filter needs the new state, the mode needs
// the filter, and feedback needs the final drawing_.
void ClientCursor::update(bool overlay_modal, bool no_grab, std::uint64_t now) {
    if (!enabled_) return;
    const bool focus = window_ != nullptr && (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0;
    refresh_mapping();

    if (CursorFeed* feed = host_.cursor_feed()) feed->take(take_);
    for (auto& shape : take_.shapes) {
        CacheEntry& e = cache_[shape.id];
        // A usable shape is never overwritten, so an id must keep standing for the same image; a
        // repeat only renews last_use.
        if (!cursor_shape_valid(e.shape) || e.cursor_failed) {
            // A new copy of a shape SDL refused gets one more try.
            e.shape = std::move(shape);
            e.cursor_failed = false;
        }
        e.last_use = now;
    }
    take_.shapes.clear();
    if (take_.has_state) {
        state_ = take_.state;
        has_state_ = true;
        // The change time moves only when visibility differs, not with each state, because
        // run_filter() measures how long the value has stood.
        if (!filter_.has_state || state_.visible != filter_.last_visible) {
            filter_.last_visible = state_.visible;
            filter_.visible_changed = now;
        }
        filter_.has_state = true;
        filter_.last_state = now;
        take_.has_state = false;
    }

    const bool visible = run_filter(now);

    int wanted_mode;
    // A modal overlay or lost focus wins over everything. With capture, the host's visible pointer
    // means absolute and a hidden one relative; without it, no_grab alone decides between absolute
    // and released.
    if (overlay_modal || !focus) {
        wanted_mode = kReleased;
    } else if (captured_) {
        wanted_mode = visible ? kAbsolute : kRelative;
    } else {
        wanted_mode = no_grab ? kAbsolute : kReleased;
    }

    Presentation presentation = Presentation::System;
    // Absolute mode with a hidden host pointer, which happens without capture, keeps the system
    // cursor. A visible one whose shape has not arrived is hidden rather than shown with the wrong
    // image.
    if (wanted_mode == kAbsolute && visible) {
        presentation = (has_state_ && state_.shape_id != 0 && cache_.count(state_.shape_id) != 0)
                           ? Presentation::HostShape
                           : Presentation::Hidden;
    } else if (wanted_mode == kRelative) {
        presentation = Presentation::Hidden;
    }
    drawing_ = presentation == Presentation::HostShape;

    const bool want_relative = wanted_mode == kRelative;
    bool relative_switched_on = false;
    // Asks SDL for its real state instead of trusting mode_, so a change made elsewhere is put
    // right on the next pass.
    if ((SDL_GetRelativeMouseMode() == SDL_TRUE) != want_relative) {
        SDL_SetRelativeMouseMode(want_relative ? SDL_TRUE : SDL_FALSE);
        relative_switched_on = want_relative;
    }

    const int old_mode = mode_;
    const bool changed = wanted_mode != old_mode;
    bool warped = false;
    // Leaving relative mode puts the local pointer where the host's is, so the next absolute event
    // doesn't make it jump. This needs a fresh position, and a point outside the window is not
    // used.
    if (changed && old_mode == kRelative && wanted_mode == kAbsolute && state_fresh(now) && mapping_.valid() &&
        state_.screen_width > 0 && state_.screen_height > 0) {
        const auto wx = host_to_window_x(mapping_, state_.x, state_.screen_width);
        const auto wy = host_to_window_y(mapping_, state_.y, state_.screen_height);
        if (wx >= 0 && wy >= 0 && wx < mapping_.window_width && wy < mapping_.window_height) {
            SDL_WarpMouseInWindow(window_, wx, wy);
            warped = true;
        }
    }
    mode_ = wanted_mode;

    switch (presentation) {
        case Presentation::System:
            show_system_cursor();
            break;
        case Presentation::HostShape:
            if (SDL_Cursor* c = cursor_for_shape(state_.shape_id, now)) {
                if (SDL_GetCursor() != c) SDL_SetCursor(c);
                SDL_ShowCursor(SDL_ENABLE);
            } else {
                SDL_ShowCursor(SDL_DISABLE);
                // The shape is cached but gave no cursor, so the feedback below must not say that
                // it is drawn here.
                drawing_ = false;
            }
            break;
        case Presentation::Hidden:
            SDL_ShowCursor(SDL_DISABLE);
            break;
    }

    // Runs after the cursor is set, so the one now on screen is the one protected.
    trim_cache();

    std::uint32_t request = 0;
    const bool feedback = feedback_due(now, visible, request);

    RawInputWin* raw = host_.raw_input();
    // On Windows, SDL's relative mode registers the mouse for raw input itself, replacing an
    // earlier registration, so this has to follow the switch.
    if (relative_switched_on && raw != nullptr && raw->started()) raw->register_devices(window_);

    if (changed) {
        // Raw input reports the mouse only in relative mode; in absolute mode handle_event() does,
        // and the two must not both send.
        if (raw != nullptr) raw->set_emit_mouse(wanted_mode == kRelative);
        if (wanted_mode == kAbsolute) {
            // Buttons held through the switch carry over, so a drag goes on; from any other mode
            // the mask starts empty.
            abs_buttons_ = (old_mode == kRelative && raw != nullptr) ? raw->effective_buttons() : 0;
        }
        if (old_mode == kAbsolute && wanted_mode == kRelative && raw != nullptr) {
            raw->set_last_sent_buttons(abs_buttons_);
            // Buttons already passed on as last sent leave the held mask: 0b101 held with 0b001 in
            // abs_buttons_ leaves 0b100.
            raw->set_held_mask(static_cast<std::uint8_t>(raw->held_mask() & ~abs_buttons_));
        }
        if (wanted_mode == kReleased) {
            host_.release_pointer_buttons();
            abs_buttons_ = 0;
        }
        spdlog::info("Cursor: mouse {} -> {} (host pointer {}{}{})", cursor_mode_name(old_mode),
                     cursor_mode_name(wanted_mode), visible ? "visible" : "hidden",
                     filter_.hold_until != 0 ? ", flapping: held relative" : "",
                     warped ? ", pointer placed at the host's" : "");
    }

    if (feedback) send_feedback(request);
}

// Returns true when the event is used up here, even if nothing was sent; false leaves it to the
// caller.
bool ClientCursor::handle_event(const SDL_Event& e) {
    if (!enabled_ || mode_ != kAbsolute) return false;
    switch (e.type) {
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            std::uint8_t bit = 0;
            if (e.button.button == SDL_BUTTON_LEFT) bit = input_buttons::kLeft;
            if (e.button.button == SDL_BUTTON_RIGHT) bit = input_buttons::kRight;
            if (e.button.button == SDL_BUTTON_MIDDLE) bit = input_buttons::kMiddle;
            // Other buttons are swallowed without being sent.
            if (bit == 0) return true;
            if (e.type == SDL_MOUSEBUTTONDOWN) {
                abs_buttons_ |= bit;
            } else {
                abs_buttons_ &= static_cast<std::uint8_t>(~bit);
            }
            // The mask is updated even without a valid mapping, so the next event that can be sent
            // carries the right buttons.
            if (mapping_.valid()) {
                host_.send_pointer_event(make_pointer_absolute(window_to_host_x(mapping_, e.button.x),
                                                               window_to_host_y(mapping_, e.button.y), abs_buttons_,
                                                               now_us()));
            }
            return true;
        }
        case SDL_MOUSEMOTION:
            if (mapping_.valid()) {
                host_.send_pointer_event(make_pointer_absolute(window_to_host_x(mapping_, e.motion.x),
                                                               window_to_host_y(mapping_, e.motion.y), abs_buttons_,
                                                               now_us()));
            }
            return true;
        case SDL_MOUSEWHEEL: {
            // One notch is 120, the Windows wheel unit: y = -2 gives -240, or 240 when flipped.
            // The 64-bit product can't overflow before the clamp; 300 notches make 36000, too
            // large for 16 bits.
            std::int64_t delta = static_cast<std::int64_t>(e.wheel.y) * 120;
            if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) delta = -delta;
            if (delta != 0) host_.send_pointer_event(make_mouse_wheel(clamp_i16(delta), now_us()));
            return true;
        }
        default:
            return false;
    }
}

// Ends the session's cursor handling once; later calls do nothing. Clearing the cache also tells
// the destructor that no cursor is left to replace.
void ClientCursor::finish() {
    if (!enabled_ || finished_) return;
    finished_ = true;
    CursorFeedCounters f;
    if (CursorFeed* feed = host_.cursor_feed()) f = feed->counters();
    spdlog::info(
        "Cursor: session total states={} shapes={} fragments={} stale={} rejected={} corrupt={} cursors={} mode "
        "flips={} flap holds={} feedback={} shape requests={}",
        f.states, f.shapes, f.fragments, f.stale, f.rejected, f.corrupt, counters_.cursors_created,
        counters_.mode_flips, counters_.flap_holds, counters_.feedback, counters_.shape_requests);
    // Undoes the muting that update() applies outside relative mode.
    if (RawInputWin* raw = host_.raw_input()) raw->set_emit_mouse(true);
    show_system_cursor();
    free_cursors();
    cache_.clear();
}

}  // namespace tw
