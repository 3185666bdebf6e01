#pragma once
// Draws the host's pointer with the system cursor and decides, once per turn
// of the event loop, which mouse mode the session window is in:
//   released: the pointer is free on the desktop;
//   absolute: the pointer moves over the picture and goes to the agent as
//             absolute coordinates, shown with the host's cursor shape;
//   relative: the pointer is hidden and locked, raw motion goes to the agent.
// It also tells the agent whether it draws the host's shape and which shape
// it still lacks (cursor feedback). Main thread only.
#include <SDL.h>

#include <array>
#include <cstdint>
#include <unordered_map>

#include "media/client_cursor_host.h"
#include "media/cursor_feed.h"
#include "media/cursor_image.h"

namespace tw {

class ClientCursor {
public:
    static constexpr std::uint32_t kCapClientCursor = 4;
    static constexpr int kReleased = 0;
    static constexpr int kAbsolute = 1;
    static constexpr int kRelative = 2;

    // Tuning, in milliseconds unless noted.
    struct Tuning {
        std::uint64_t show_after = 100;        // visible this long before the pointer shows
        std::uint64_t hide_after = 60;         // hidden (or stale) this long before it hides
        std::uint64_t min_show_interval = 250; // between two changes to visible
        int flap_changes = 6;                  // changes within the flap window that count as flapping
        std::uint64_t flap_window = 4000;
        std::uint64_t flap_hold = 8000;        // hidden this long after flapping
        std::uint64_t stale_after = 3000;      // a host state older than this is stale
        std::uint64_t feedback_period = 1000;
        std::uint64_t feedback_repeat = 40;    // repeat after a change
        std::uint64_t request_after = 80;      // a shape missing this long is requested
        std::uint64_t request_interval = 250;  // between requests for the same shape
    };

    struct Counters {
        std::uint64_t mode_flips = 0;
        std::uint64_t flap_holds = 0;
        std::uint64_t feedback = 0;
        std::uint64_t shape_requests = 0;
        std::uint64_t cursors_created = 0;
    };

    // captured: the player wants the mouse in the game (false with --no-grab).
    ClientCursor(ClientCursorHost& host, SDL_Window* window, bool captured);
    ~ClientCursor();
    ClientCursor(const ClientCursor&) = delete;
    ClientCursor& operator=(const ClientCursor&) = delete;

    bool enabled() const { return enabled_; }
    bool captured() const { return captured_; }
    void set_captured(bool captured) { captured_ = captured; }
    int mode() const { return mode_; }

    // Once per turn of the event loop, after the events.
    void update(bool overlay_modal, bool no_grab, std::uint64_t now_ms);
    // SDL mouse motion, button and wheel events; true when consumed.
    bool handle_event(const SDL_Event& event);
    // At the end of the session, before the window is destroyed.
    void finish();

    // For diagnostics and tests.
    const Counters& counters() const { return counters_; }
    bool drawing() const { return drawing_; }
    bool filter_visible() const { return filter_.output; }
    std::uint8_t absolute_buttons() const { return abs_buttons_; }
    const CursorMapping& mapping() const { return mapping_; }
    std::size_t cached_shapes() const { return cache_.size(); }

private:
    enum class Presentation { System, HostShape, Hidden };

    struct CacheEntry {
        CursorShape shape;
        SDL_Cursor* cursor = nullptr;
        double scale = 1.0;
        std::uint64_t last_use = 0;
        bool cursor_failed = false;  // SDL could not make a cursor of it
    };

    struct Filter {
        bool has_state = false;
        bool last_visible = false;
        std::uint64_t visible_changed = 0;
        std::uint64_t last_state = 0;
        bool output = false;
        bool changed_once = false;
        std::uint64_t last_change = 0;
        std::uint64_t hold_until = 0;  // 0: no flap hold
        std::array<std::uint64_t, 16> ring{};
        std::uint64_t ring_writes = 0;
        std::size_t ring_fill = 0;
    };

    struct Feedback {
        bool sent_once = false;
        bool last_drawing = false;
        std::uint64_t repeat_due = 0;  // 0: none
        std::uint64_t last_sent = 0;
        std::uint32_t requested = 0;
        std::uint64_t missing_since = 0;
        bool requested_before = false;
        std::uint64_t last_request = 0;
    };

    void refresh_mapping();
    bool run_filter(std::uint64_t now);
    bool state_fresh(std::uint64_t now) const;
    bool shape_ready(std::uint32_t id) const;
    SDL_Cursor* cursor_for_shape(std::uint32_t id, std::uint64_t now);
    void trim_cache();
    // True when feedback is due; request is the shape id it carries.
    bool feedback_due(std::uint64_t now, bool visible, std::uint32_t& request);
    void send_feedback(std::uint32_t request);
    void show_system_cursor();
    void free_cursors();

    ClientCursorHost& host_;
    SDL_Window* window_;
    bool enabled_;
    bool captured_;
    Tuning tuning_;
    std::uint8_t abs_buttons_ = 0;
    Filter filter_;
    CursorState state_;
    bool has_state_ = false;
    CursorMapping mapping_;
    int mode_ = kReleased;
    bool drawing_ = false;
    std::unordered_map<std::uint32_t, CacheEntry> cache_;
    Feedback feedback_;
    Counters counters_;
    bool finished_ = false;
    CursorFeedTake take_;  // reused each turn
};

// "released", "absolute", "relative", or "?" for any other value.
const char* cursor_mode_name(int mode);

}  // namespace tw
