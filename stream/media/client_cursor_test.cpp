// The client cursor on a real X display (Xvfb): SDL's X11 driver makes the
// colour cursors, relative mode and focus for real. Cursor datagrams come
// from the agent simulator's cursor sender.
#include <gtest/gtest.h>

#include "media/client_cursor.h"

#include <optional>

#include "media/cursor_datagram_path.h"
#include "platform/clock/clock.h"
#include "sim/agent/cursor_sender.h"
#include "sim/agent/input_receiver.h"
#include "testing/input_test_log.h"

#ifdef TW_HAVE_XFIXES
#include <SDL_syswm.h>
#include <X11/extensions/Xfixes.h>
#undef None
#undef Bool
#undef Status
#undef Success
#endif

namespace tw {
namespace {

// Fills 32 bytes with consecutive values from base, wrapping past 255. Two ends built from the
// same base get the same key: 0x10 joins the input sender to the receiver in feedback_sent(), 0x50
// joins the simulator's cursor sender to the decryption.
std::array<std::uint8_t, 32> key_of(std::uint8_t base) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(base + i);
    return k;
}

// Stands in for the session. Tests change caps, layout and have_layout directly and read back what
// the cursor sent; pointer events are recorded as they come, with no panel gate in between.
class FakeHost : public ClientCursorHost {
public:
    std::uint32_t caps = ClientCursor::kCapClientCursor;
    bool have_layout = true;
    CursorRenderLayout layout;
    CursorFeed feed;
    RawInputWin* raw = nullptr;
    InputSender* sender = nullptr;
    std::vector<InputEvent> pointer_events;
    int releases = 0;

    std::uint32_t granted_caps() const override { return caps; }
    bool render_layout(CursorRenderLayout& out) override {
        // Leaves out untouched on failure, so a caller has to go by the return value and not by
        // what out holds.
        if (!have_layout) return false;
        out = layout;
        return true;
    }
    CursorFeed* cursor_feed() override { return &feed; }
    RawInputWin* raw_input() override { return raw; }
    InputSender* input_sender() override { return sender; }
    void send_pointer_event(const InputEvent& e) override { pointer_events.push_back(e); }
    void release_pointer_buttons() override {
        ++releases;
        // Does the "forgets the button state" half of the interface: without it a button pressed
        // in relative mode would stay held in the raw capture after the release.
        if (raw != nullptr) raw->set_last_sent_buttons(0);
    }
};

// Builds a square test cursor whose lower left triangle is opaque. The red value makes images of
// one size differ, and building the same arrow again gives the same id, so tests may rebuild it
// rather than keep it.
sim::SimCursorImage arrow(std::uint16_t size, std::uint8_t red) {
    sim::SimCursorImage img;
    img.width = size;
    img.height = size;
    img.hot_x = 2;
    img.hot_y = 2;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // The diagonal counts as inside. In the bottom row every pixel is opaque, in the top
            // row just the first, which is what the X server check samples.
            const bool inside = x <= y;
            img.rgba.insert(img.rgba.end(), {red, static_cast<std::uint8_t>(x * 4), 0x20,
                                             static_cast<std::uint8_t>(inside ? 255 : 0)});
        }
    return img;
}

// Joins a real SDL window and raw capture to simulated network ends. Cursor datagrams go from
// agent_ through path_ into host_.feed, update() takes them on the next turn, and feedback comes
// back out of sender_ into sent_.
class ClientCursorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manual clock is put in place before anything else is built, so the session times in
        // the tests are exact and do not depend on how fast the machine runs.
        scope_.emplace(clock_);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        ASSERT_STREQ(SDL_GetCurrentVideoDriver(), "x11") << "run under xvfb-run";
        window_ = SDL_CreateWindow("cursor", 0, 0, 640, 360, SDL_WINDOW_SHOWN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        // Without the input focus the mode stays released, so every test that expects absolute or
        // relative depends on this.
        ASSERT_TRUE(wait_for_focus(window_)) << "the window never got the input focus";
        // The picture: a 1280x720 host shown at half size, filling the window.
        host_.layout.output_width = 640;
        host_.layout.output_height = 360;
        host_.layout.stream_width = 1280;
        host_.layout.stream_height = 720;
        host_.layout.src_w = 1280;
        host_.layout.src_h = 720;
        host_.layout.dst_w = 640;
        host_.layout.dst_h = 360;

        rawinput::set_message_handler(window_, [this](rawinput::Handle h) { raw_.handle_raw_input(h); });
        ASSERT_TRUE(raw_.start(window_));
        host_.raw = &raw_;
        sender_ = std::make_unique<InputSender>(io_);
        // The port is a placeholder: the datagrams are collected by the mux path set below and
        // read from sent_.
        ASSERT_TRUE(sender_->connect("127.0.0.1", 9));
        const auto k = key_of(0x10);
        // Must be the same key that feedback_sent() opens the datagrams with.
        sender_->set_key(k.data(), k.size());
        sender_->set_mux_path([this](const std::uint8_t* p, std::size_t n) {
            sent_.emplace_back(p, p + n);
            return true;
        });
        host_.sender = sender_.get();
        auto d = make_decryption();
        const auto video_key = key_of(0x50);
        // Must match the key agent_ is built with, or no cursor datagram gets through path_.
        ASSERT_TRUE(d->set_key(video_key.data(), video_key.size()));
        path_.set_decryption(std::move(d));
    }
    void TearDown() override {
        // The cursor goes first because it refers to the window and, through the host, to the raw
        // capture. The window must outlive both, and SDL_Quit comes last.
        cursor_.reset();
        raw_.stop();
        rawinput::set_message_handler(window_, nullptr);
        SDL_DestroyWindow(window_);
        SDL_Quit();
    }

    // Waits up to 3 s (300 tries of 10 ms) in real time, since focus is granted by the X server
    // and not by the manual clock. Pumping is what updates the window flags; the events themselves
    // are thrown away.
    static bool wait_for_focus(SDL_Window* w) {
        SDL_SetWindowInputFocus(w);
        for (int i = 0; i < 300; ++i) {
            SDL_PumpEvents();
            SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
            if (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS) return true;
            SDL_Delay(10);
        }
        return false;
    }

    // Takes caps and layout from host_ as they stand, so a test that needs other capabilities sets
    // them before this call.
    ClientCursor& make_cursor(bool captured = true) {
        cursor_ = std::make_unique<ClientCursor>(host_, window_, captured);
        return *cursor_;
    }
    // Hands the datagram to the real receiving path. Nothing changes in the cursor until the next
    // turn() takes it from the feed.
    void deliver(const std::vector<std::uint8_t>& d) { path_.on_datagram(d.data(), d.size()); }
    // The position is in host pixels of a 1280x720 desktop; the default is its centre.
    void host_state(bool visible, std::uint32_t id, int x = 640, int y = 360) {
        deliver(agent_.state_datagram(visible, id, x, y, 1280, 720));
    }
    void host_shape(const sim::SimCursorImage& img) {
        for (const auto& d : agent_.shape_datagrams(img)) deliver(d);
    }
    // One turn of the event loop at the given session time.
    void turn(std::uint64_t ms, bool modal = false, bool no_grab = false) {
        now_ms_ = ms;
        // The clock counts microseconds. It is set before update() so that the times stamped into
        // feedback records agree with now_ms.
        clock_.set(ms * 1000);
        SDL_PumpEvents();
        // Real window events are dropped and never reach handle_event(); tests that need input
        // build the event by hand.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        cursor_->update(modal, no_grab, ms);
    }
    void run_until(std::uint64_t ms, bool modal = false, bool no_grab = false) {
        // Steps by 10 ms from the last turn, so 1000 to 1100 gives turns at 1010, 1020 and so on
        // up to 1100. An end off that grid is not reached exactly, and an end at or before the
        // last turn does nothing.
        for (std::uint64_t t = now_ms_ + 10; t <= ms; t += 10) turn(t, modal, no_grab);
    }
    std::vector<sim::ReceivedInput> feedback_sent() {
        // A new receiver decodes the whole of sent_ on each call, so results are cumulative. Clear
        // sent_ to look at a later stretch alone.
        sim::InputReceiver opener(key_of(0x10));
        for (const auto& d : sent_) EXPECT_TRUE(opener.accept(d.data(), d.size()));
        std::vector<sim::ReceivedInput> out;
        for (const auto& r : opener.events())
            if (r.type == 10) out.push_back(r);
        return out;
    }
    bool relative_mode() const { return SDL_GetRelativeMouseMode() == SDL_TRUE; }
    // SDL_QUERY reads the show/hide setting without changing it.
    bool cursor_shown() const { return SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE; }

    clock::ManualClock clock_{0};
    // Declared after clock_ so that it is destroyed first and the scope never outlives the clock
    // it installs.
    std::optional<clock::ManualClockScope> scope_;
    std::uint64_t now_ms_ = 0;
    SDL_Window* window_ = nullptr;
    FakeHost host_;
    RawInputWin raw_;
    asio::io_context io_;
    std::unique_ptr<InputSender> sender_;
    std::vector<std::vector<std::uint8_t>> sent_;
    // Holds a reference to host_.feed, so it has to be declared after host_.
    CursorDatagramPath path_{host_.feed};
    sim::CursorSender agent_{key_of(0x50)};
    std::unique_ptr<ClientCursor> cursor_;
};

// With the capability missing, a visible host pointer must change nothing: no mouse mode, no
// feedback, and events are left for other handlers.
TEST_F(ClientCursorTest, WithoutTheCapabilityNothingHappens) {
    host_.caps = 0;
    auto& c = make_cursor();
    host_state(true, 1);
    turn(1000);
    turn(2000);
    EXPECT_FALSE(c.enabled());
    EXPECT_EQ(c.mode(), ClientCursor::kReleased);
    EXPECT_FALSE(relative_mode());
    EXPECT_TRUE(sent_.empty());
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    EXPECT_FALSE(c.handle_event(motion));
}

// Follows one shape from datagram to screen. The filter first sees the visible state at 1000, so
// at 1099 it has lasted 99 ms and the pointer is still hidden; at 1100 it reaches show_after.
TEST_F(ClientCursorTest, AShapeSentByTheSimulatorBecomesTheWindowsCursor) {
    testing::InputLogCapture log;
    auto& c = make_cursor();
    const auto img = arrow(32, 0xC0);
    const auto id = sim::cursor_image_id(img);
    host_shape(img);
    host_state(true, id, 640, 360);
    turn(1000);
    EXPECT_EQ(c.mode(), ClientCursor::kRelative) << "hidden until the host pointer was visible for 100 ms";
    EXPECT_TRUE(relative_mode());
    EXPECT_FALSE(cursor_shown());
    turn(1099);
    EXPECT_EQ(c.mode(), ClientCursor::kRelative);
    turn(1100);
    EXPECT_EQ(c.mode(), ClientCursor::kAbsolute);
    EXPECT_FALSE(relative_mode());
    EXPECT_TRUE(c.drawing());
    EXPECT_TRUE(cursor_shown());
    EXPECT_EQ(c.counters().cursors_created, 1u);
    EXPECT_NE(SDL_GetCursor(), SDL_GetDefaultCursor()) << "the host's shape is the window's cursor";
    EXPECT_TRUE(log->has("Cursor: mouse released -> relative (host pointer hidden)"));
    EXPECT_TRUE(log->has("Cursor: mouse relative -> absolute (host pointer visible, pointer placed at the host's)"));

#ifdef TW_HAVE_XFIXES
    // What the X server shows over the window: the host's arrow at the
    // picture's half scale (16 x 16), hot spot scaled with it.
    SDL_WarpMouseInWindow(window_, 100, 100);
    // The pointer has to be over the window, and the server has to have handled the warp (XSync
    // below), before the server's current cursor is the one under test.
    SDL_PumpEvents();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(window_, &info));
    Display* display = info.info.x11.display;
    XSync(display, 0);
    XFixesCursorImage* shown = XFixesGetCursorImage(display);
    ASSERT_NE(shown, nullptr);
    // The 32-pixel arrow at scale 0.5 gives 16, and its hot spot at 2 gives 1.
    EXPECT_EQ(shown->width, 16);
    EXPECT_EQ(shown->height, 16);
    EXPECT_EQ(shown->xhot, 1);
    EXPECT_EQ(shown->yhot, 1);
    // Bottom-left pixel is inside the arrow: opaque, red channel of the host's colour.
    const unsigned long argb = shown->pixels[15 * 16 + 0];
    // XFixes stores one ARGB pixel in each unsigned long, with colour premultiplied by alpha. At
    // alpha 255 the red value is unchanged and can be compared directly.
    EXPECT_EQ((argb >> 24) & 0xFF, 255u);
    EXPECT_EQ((argb >> 16) & 0xFF, 0xC0u);
    // Top-right pixel is outside: transparent.
    EXPECT_EQ((shown->pixels[0 * 16 + 15] >> 24) & 0xFF, 0u);
    XFree(shown);
#endif
}

// Walks through the inputs that choose the mode. The cases share one cursor and run in order, so
// each starts from the state the one before it left.
TEST_F(ClientCursorTest, TheModeFollowsFocusOverlayCaptureAndGrab) {
    auto& c = make_cursor();
    host_shape(arrow(8, 1));
    host_state(true, sim::cursor_image_id(arrow(8, 1)));
    turn(1000);
    turn(1200);
    ASSERT_EQ(c.mode(), ClientCursor::kAbsolute);

    struct Case {
        const char* name;
        bool modal, captured, no_grab, host_visible;
        int mode;
    };
    const Case cases[] = {
        {"overlay panel open", true, true, false, true, ClientCursor::kReleased},
        {"captured, host pointer visible", false, true, false, true, ClientCursor::kAbsolute},
        {"captured, host pointer hidden", false, true, false, false, ClientCursor::kRelative},
        {"not captured, grab allowed", false, false, false, true, ClientCursor::kReleased},
        {"not captured, --no-grab", false, false, true, false, ClientCursor::kAbsolute},
    };
    std::uint64_t t = 1200;
    bool visible = true;
    for (const auto& cs : cases) {
        // A new host state is sent just when visibility changes. The cases are short enough that
        // the state in use stays under the 3000 ms stale limit where it matters: the one taken at
        // 1000 serves the visible case that ends at 3200.
        if (cs.host_visible != visible) {
            visible = cs.host_visible;
            host_state(visible, sim::cursor_image_id(arrow(8, 1)));
        }
        c.set_captured(cs.captured);
        t += 500;  // past every filter delay
        // The first turn lets the filter see the new state and start timing it; the second, 500 ms
        // later, is past both the 100 ms show and the 60 ms hide delay.
        turn(t, cs.modal, cs.no_grab);
        t += 500;
        turn(t, cs.modal, cs.no_grab);
        EXPECT_EQ(c.mode(), cs.mode) << cs.name;
        EXPECT_EQ(relative_mode(), cs.mode == ClientCursor::kRelative) << cs.name;
    }

    // A window without the input focus is always released.
    c.set_captured(true);
    SDL_Window* other = SDL_CreateWindow("other", 700, 0, 100, 100, SDL_WINDOW_SHOWN);
    ASSERT_TRUE(wait_for_focus(other));
    t += 500;
    turn(t);
    EXPECT_EQ(c.mode(), ClientCursor::kReleased);
    SDL_DestroyWindow(other);
}

// Toggles every 300 ms, longer than the show and hide delays, so each toggle gets through the
// filter: visible at 1100, hidden near 1360, visible near 1700, and so on. The sixth change comes
// near 2560, well inside the 4000 ms window, and starts the hold.
TEST_F(ClientCursorTest, AFlappingHostPointerHoldsRelativeForEightSeconds) {
    testing::InputLogCapture log;
    auto& c = make_cursor();
    const auto img = arrow(8, 2);
    host_shape(img);
    const auto id = sim::cursor_image_id(img);
    bool visible = true;
    host_state(visible, id);
    turn(1000);
    std::uint64_t next_toggle = 1300;
    std::uint64_t hold_seen_at = 0;
    for (std::uint64_t t = 1010; t <= 6000; t += 10) {
        // Works by equality, so toggle times must stay on the loop's 10 ms grid; one missed toggle
        // would end the flapping.
        if (t == next_toggle) {
            visible = !visible;
            host_state(visible, id);
            next_toggle += 300;
        }
        turn(t);
        if (hold_seen_at == 0 && c.counters().flap_holds == 1) hold_seen_at = t;
        if (hold_seen_at != 0) {
            EXPECT_EQ(c.mode(), ClientCursor::kRelative) << "held at " << t;
        }
    }
    ASSERT_NE(hold_seen_at, 0u) << "no flap hold";
    // The count stays at six up to 6000 although the host goes on toggling, because the held
    // filter makes no further changes.
    EXPECT_EQ(c.counters().mode_flips, 6u) << "the sixth change started the hold";
    EXPECT_TRUE(log->has("Cursor: mouse absolute -> relative (host pointer hidden, flapping: held relative)"));
    // Still held just before the 8 s are over, released from the hold after them.
    for (std::uint64_t t = 6010; t < hold_seen_at + 8000; t += 10) {
        if (t == next_toggle) {
            visible = !visible;
            host_state(visible, id);
            next_toggle += 300;
        }
        turn(t);
        ASSERT_EQ(c.mode(), ClientCursor::kRelative) << "held at " << t;
    }
    // Sends a steady visible state, as the last toggle may have left the pointer hidden. The 500
    // ms after the hold leave room for the 100 ms show delay.
    host_state(true, id);
    run_until(hold_seen_at + 8500);
    EXPECT_EQ(c.mode(), ClientCursor::kAbsolute) << "the hold ended";
}

TEST_F(ClientCursorTest, OpeningTheMenuReleasesAndClosingItReturns) {
    auto& c = make_cursor();
    host_shape(arrow(8, 3));
    host_state(true, sim::cursor_image_id(arrow(8, 3)));
    turn(1000);
    turn(1200);
    ASSERT_EQ(c.mode(), ClientCursor::kAbsolute);
    // Compared as a difference, so that just the release caused by opening the panel counts.
    const int releases_before = host_.releases;
    turn(1300, true);
    EXPECT_EQ(c.mode(), ClientCursor::kReleased);
    EXPECT_EQ(host_.releases, releases_before + 1) << "the agent is told every button is up";
    EXPECT_TRUE(cursor_shown());
    EXPECT_EQ(SDL_GetCursor(), SDL_GetDefaultCursor()) << "the system cursor while released";
    turn(1400, false);
    // One turn is enough to return: the panel does not undo the filter's visible result, so
    // show_after is not waited for again.
    EXPECT_EQ(c.mode(), ClientCursor::kAbsolute);
}

// A press made in relative mode belongs to the raw capture. When the mode turns absolute it must
// be taken over, or a drag would break off on the agent in the middle.
TEST_F(ClientCursorTest, AButtonHeldInRelativeModeStaysHeldUntilReleased) {
    auto& c = make_cursor();
    host_state(false, 0);
    turn(1000);
    ASSERT_EQ(c.mode(), ClientCursor::kRelative);
    ASSERT_TRUE(raw_.emit_mouse());
    SDL_Event down{};
    down.type = SDL_MOUSEBUTTONDOWN;
    down.button.windowID = SDL_GetWindowID(window_);
    down.button.button = SDL_BUTTON_LEFT;
    ASSERT_EQ(SDL_PushEvent(&down), 1);
    // The event is flushed unread, so raw_ can have seen it only during SDL_PushEvent, where SDL
    // calls its event watches.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    ASSERT_EQ(raw_.buttons(), input_buttons::kLeft);

    host_shape(arrow(8, 4));
    host_state(true, sim::cursor_image_id(arrow(8, 4)));
    turn(1100);
    turn(1200);
    ASSERT_EQ(c.mode(), ClientCursor::kAbsolute);
    // Raw motion is off in absolute mode; otherwise the agent would get both relative and absolute
    // movement for one motion.
    EXPECT_FALSE(raw_.emit_mouse());
    EXPECT_EQ(c.absolute_buttons(), input_buttons::kLeft) << "the held button carries over";
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.x = 320;
    motion.motion.y = 180;
    EXPECT_TRUE(c.handle_event(motion));
    ASSERT_FALSE(host_.pointer_events.empty());
    EXPECT_EQ(host_.pointer_events.back().buttons(), input_buttons::kLeft);

    turn(1300, true);  // released
    // Exactly one: the earlier switch from relative to absolute must not have released the button.
    EXPECT_EQ(host_.releases, 1);
    EXPECT_EQ(c.absolute_buttons(), 0);
}

// The state names a shape that is never delivered, so the mode turns absolute with nothing to
// draw.
TEST_F(ClientCursorTest, AMissingShapeIsRequestedAfter80MsThenEvery250Ms) {
    auto& c = make_cursor();
    host_state(true, 777);
    turn(1000);
    run_until(1100);  // the filter shows the pointer at 1100
    ASSERT_EQ(c.mode(), ClientCursor::kAbsolute);
    run_until(1700);
    EXPECT_FALSE(cursor_shown()) << "hidden while the shape is missing";
    EXPECT_FALSE(c.drawing());
    std::vector<std::uint64_t> request_times;
    for (const auto& r : feedback_sent())
        if (r.requested_shape != 0) {
            EXPECT_EQ(r.requested_shape, 777u);
            EXPECT_EQ(r.drawing, 0);
            request_times.push_back(r.time_us / 1000);
        }
    // The wait counts from 1100, when the filter shows the pointer, and not from the state's
    // arrival: 1100 + 80 = 1180, then steps of 250. The next request would fall at 1930, after the
    // run ends.
    EXPECT_EQ(request_times, (std::vector<std::uint64_t>{1180, 1430, 1680}));
    EXPECT_EQ(c.counters().shape_requests, 3u);
}

TEST_F(ClientCursorTest, FeedbackGoesOutAtOnceAfter40MsAndThenEverySecond) {
    auto& c = make_cursor();
    turn(1000);  // first call
    run_until(3100);
    std::vector<std::pair<std::uint64_t, int>> seen;
    for (const auto& r : feedback_sent()) seen.emplace_back(r.time_us / 1000, r.drawing);
    // The repeat comes 40 ms after the first, and the period counts from the last one sent, hence
    // 2040 and not 2000.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, int>>{{1000, 0}, {1040, 0}, {2040, 0}, {3040, 0}}));

    // Drawing starts: feedback at once and again 40 ms later.
    sent_.clear();
    host_shape(arrow(8, 5));
    host_state(true, sim::cursor_image_id(arrow(8, 5)));
    turn(3110);
    run_until(3300);
    ASSERT_TRUE(c.drawing());
    seen.clear();
    for (const auto& r : feedback_sent()) seen.emplace_back(r.time_us / 1000, r.drawing);
    // The state is taken at 3110 and the pointer shows 100 ms later, so drawing changes at 3210.
    // The periodic feedback, next due at 4040, plays no part.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, int>>{{3210, 1}, {3250, 1}}));
}

// Checks the mapping from window to picture with margins of 140 pixels at the sides and 60 above
// and below, then buttons, the wheel and a missing layout.
TEST_F(ClientCursorTest, AbsolutePointerEventsAreMappedThroughTheLayout) {
    auto& c = make_cursor();
    host_shape(arrow(8, 6));
    host_state(true, sim::cursor_image_id(arrow(8, 6)));
    turn(1000);
    turn(1200);
    ASSERT_EQ(c.mode(), ClientCursor::kAbsolute);
    // Letterboxed: the 1280x720 picture fitted into a 640x360 window shown at
    // 640x240 in its middle.
    host_.layout.dst_y = 60;
    host_.layout.dst_h = 240;
    host_.layout.src_w = 1280;
    host_.layout.src_h = 720;
    host_.layout.dst_w = 360;
    host_.layout.dst_x = 140;
    // Lets update() pick up the changed layout before events are mapped.
    turn(1210);
    struct Case {
        int x, y;
        std::uint16_t hx, hy;
    };
    // The values follow from taking the middle of the window pixel, scaling to 65536 and rounding
    // down. For x = 320: (320 - 140 + 0.5) / 360 * 65536 = 32859.02, so 32859. Points outside the
    // picture are clamped to 0 or 65535.
    const Case cases[] = {
        {140, 60, 91, 136},       // top left of the picture
        {320, 180, 32859, 32904}, // centre
        {100, 30, 0, 0},          // left of and above the picture
        {600, 340, 65535, 65535}, // right of and below it
    };
    for (const auto& cs : cases) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.x = cs.x;
        e.motion.y = cs.y;
        ASSERT_TRUE(c.handle_event(e));
        const auto& p = host_.pointer_events.back();
        // Type 9 is the absolute pointer record, with x at offset 12 and y at offset 14.
        EXPECT_EQ(p.type(), 9);
        EXPECT_EQ(p.u16(12), cs.hx) << cs.x << "," << cs.y;
        EXPECT_EQ(p.u16(14), cs.hy) << cs.x << "," << cs.y;
    }
    // Buttons and the wheel.
    SDL_Event b{};
    b.type = SDL_MOUSEBUTTONDOWN;
    b.button.button = SDL_BUTTON_RIGHT;
    b.button.x = 320;
    b.button.y = 180;
    ASSERT_TRUE(c.handle_event(b));
    EXPECT_EQ(host_.pointer_events.back().buttons(), input_buttons::kRight);
    b.button.button = SDL_BUTTON_X1;
    const auto count = host_.pointer_events.size();
    EXPECT_TRUE(c.handle_event(b)) << "other buttons are consumed";
    EXPECT_EQ(host_.pointer_events.size(), count) << "without effect";
    SDL_Event w{};
    w.type = SDL_MOUSEWHEEL;
    w.wheel.y = 2;
    w.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    ASSERT_TRUE(c.handle_event(w));
    EXPECT_EQ(host_.pointer_events.back().type(), 2);
    // Two notches of 120 each, with the sign turned because the event is marked as flipped.
    EXPECT_EQ(host_.pointer_events.back().i16(14), -240);

    // Without a layout no absolute pointer events go out.
    host_.have_layout = false;
    turn(1220);
    const auto before = host_.pointer_events.size();
    SDL_Event m{};
    m.type = SDL_MOUSEMOTION;
    // Still consumed, so the event does not go on to another handler even though there is nowhere
    // to map it.
    EXPECT_TRUE(c.handle_event(m));
    EXPECT_EQ(host_.pointer_events.size(), before);
}

// The state's age counts from the turn that took it, at 1000. It goes stale at about 4000 and the
// hide delay adds 60 ms, so 4050 is still absolute and 4070 is relative.
TEST_F(ClientCursorTest, AStaleHostStateReturnsTheMouseToRelative) {
    auto& c = make_cursor();
    host_shape(arrow(8, 7));
    host_state(true, sim::cursor_image_id(arrow(8, 7)));
    turn(1000);
    run_until(1200);
    ASSERT_EQ(c.mode(), ClientCursor::kAbsolute);
    run_until(4050);
    EXPECT_EQ(c.mode(), ClientCursor::kAbsolute) << "3 s and 50 ms without a state: not yet hidden";
    run_until(4070);
    EXPECT_EQ(c.mode(), ClientCursor::kRelative);
}

TEST_F(ClientCursorTest, FinishLogsTheSessionTotalsAndRestoresTheSystemCursor) {
    testing::InputLogCapture log;
    auto& c = make_cursor();
    const auto img = arrow(16, 8);
    host_shape(img);
    host_state(true, sim::cursor_image_id(img));
    deliver({1, 2, 3});  // a short datagram: ignored by the path
    turn(1000);
    turn(1200);
    ASSERT_TRUE(c.drawing());
    c.finish();
    // A second call must be harmless and not log the totals again.
    c.finish();
    EXPECT_EQ(log->count("Cursor: session total "), 1);
    // The three-byte datagram shows up in none of the counts. Mode flips is 1 because the first
    // step from released to relative is not counted. Feedback is 2: one at the first turn and one
    // at 1200 when drawing starts, which also covers the repeat due at 1040.
    EXPECT_TRUE(log->has("Cursor: session total states=1 shapes=1 fragments=1 stale=0 rejected=0 corrupt=0 cursors=1 "
                         "mode flips=1 flap holds=0 feedback=2 shape requests=0"));
    // The session ended in absolute mode, where raw motion is off, so finish() has to turn it back
    // on.
    EXPECT_TRUE(raw_.emit_mouse());
    EXPECT_EQ(SDL_GetCursor(), SDL_GetDefaultCursor());
    EXPECT_TRUE(cursor_shown());
}

// Sends 41 different shapes in all. Red 200 lies outside the loop's 0 to 39, so the current shape
// is not sent again.
TEST_F(ClientCursorTest, TheShapeCacheKeepsAtMost32) {
    auto& c = make_cursor();
    const auto current = arrow(8, 200);
    host_shape(current);
    host_state(true, sim::cursor_image_id(current));
    turn(1000);
    std::uint64_t t = 1000;
    for (int i = 0; i < 40; ++i) {
        host_shape(arrow(8, static_cast<std::uint8_t>(i)));
        t += 10;
        turn(t);  // taken every turn, so none is dropped in the feed
    }
    EXPECT_EQ(c.cached_shapes(), 32u);
    // The host does not repeat the shape, so drawing can go on only if trimming spared the oldest
    // arrival because it is in use. The state taken at 1000 is still fresh at 1700.
    run_until(t + 300);
    EXPECT_TRUE(c.drawing()) << "the current state's shape stayed in the cache";
}

}  // namespace
}  // namespace tw
