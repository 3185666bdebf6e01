// The input pipeline of a connected Launcher against the agent simulator:
// SDL events pushed into a real X window go through the window's input
// messages, the raw input capture, the panel gate and the input sender, and
// arrive at the simulator's input receiver as sealed datagrams. The host's
// cursor comes from the simulator's cursor sender over UDP and is drawn by the
// client cursor, whose pointer events leave through the same session.
#include <gtest/gtest.h>

#include <SDL.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "media/client_cursor.h"
#include "media/cursor_datagram_path.h"
#include "platform/clock/clock.h"
#include "platform/win/window_proc.h"
#include "session/launcher.h"
#include "session/launcher_cursor_host.h"
#include "session/launcher_input.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/cursor_sender.h"
#include "sim/agent/input_receiver.h"
#include "testing/launcher_test_support.h"
#include "testing/log_capture_for_test.h"
#include "transport/decryption.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using sim::ReceivedInput;

// Drives a connected Launcher with synthetic SDL events and checks what the simulator's receiver
// unseals. The fixture opens a focused window and starts the receiver; each test then connects,
// which starts the agent, fills the seams, starts the session and only then installs the window
// procedure. That procedure finds the Launcher through a global, which teardown clears before the
// Launcher is destroyed. Arrival is asynchronous, so tests poll for a minimum number of records
// and, where an exact count matters, wait a little longer before counting.
std::array<std::uint8_t, 32> key_of(std::uint8_t base) {
    std::array<std::uint8_t, 32> k{};
    // Steps of 3 from the base give distinct bytes: base 0x21 runs 0x21, 0x24 and so on up to
    // 0x7E. The fixture's two bases differ, so its input key and video key cannot stand in for
    // each other.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(base + i * 3);
    return k;
}

// What the session window's procedure does with the window's input messages.
Launcher* g_launcher = nullptr;
// The procedure that was there before the test's own; messages are passed on to it, and teardown
// puts it back.
win::WindowProc g_previous = nullptr;
std::intptr_t session_proc(SDL_Window* window, const win::WindowMessage& m) {
    // The null check covers the time when no Launcher is connected. Input messages are not
    // swallowed: they too go on to the previous procedure.
    if (m.kind == win::MessageKind::Input && g_launcher != nullptr) g_launcher->on_raw_input(m.input);
    return win::call_window_proc(g_previous, window, m);
}

// A loopback UDP socket standing in for the video socket's cursor branch:
// kind-3 datagrams go through the cursor path into the feed.
class CursorSocket {
public:
    explicit CursorSocket(CursorDatagramPath& path) : path_(path) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads it
        // back for port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // A 20 ms receive timeout, so the loop gets to look at stop_ even when no datagram
        // arrives.
        timeval tv{0, 20000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // Started last, after the descriptor and the port are set, because the thread uses the
        // descriptor at once.
        thread_ = std::thread([this] {
            std::array<std::uint8_t, 2048> buf{};
            while (!stop_.load()) {
                const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
                // A timeout returns -1 and an empty datagram 0; neither is handed to the path.
                if (n > 0) {
                    path_.on_datagram(buf.data(), static_cast<std::size_t>(n));
                    // Counted after the path has handled the datagram, so a count seen by the test
                    // means that the work is done.
                    received_.fetch_add(1);
                }
            }
        });
    }
    ~CursorSocket() {
        // The order matters: the flag ends the loop, the join waits up to one receive timeout, and
        // only then is the descriptor closed that the thread was reading.
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t received() const { return received_.load(); }

private:
    // Borrowed, and used from the socket's thread, so the path must outlive this object.
    CursorDatagramPath& path_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> received_{0};
    std::thread thread_;
};

// Holds one window, receiver, agent and Launcher per test. Tests call connect() themselves,
// because the keys, caps and seams must be settled before the session starts.
class InputPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TW_DIRECT_CONTROL");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        // Any other video driver fails here at once instead of in the middle of a test.
        ASSERT_STREQ(SDL_GetCurrentVideoDriver(), "x11") << "run under xvfb-run";
        window_ = SDL_CreateWindow("session", 0, 0, 640, 360, SDL_WINDOW_SHOWN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        ASSERT_TRUE(wait_for_focus()) << "the window never got the input focus";
        // Started before any connect(), which needs the receiver's port for the session
        // parameters.
        receiver_ = std::make_unique<sim::InputReceiver>(input_key_);
        ASSERT_TRUE(receiver_->start());
    }
    void TearDown() override {
        // The cursor is built on the Launcher's cursor host, so it goes before the Launcher. The
        // null checks here matter because googletest runs TearDown even after a fatal failure in
        // SetUp.
        cursor_.reset();
        if (launcher_) {
            launcher_->shutdown();
            // The old procedure comes back before the global is cleared and the Launcher freed, so
            // no window message can reach a dead Launcher.
            win::set_window_proc(window_, g_previous);
            g_launcher = nullptr;
            launcher_.reset();
        }
        if (receiver_) receiver_->stop();
        if (agent_) agent_->stop();
        if (window_ != nullptr) SDL_DestroyWindow(window_);
        SDL_Quit();
    }

    bool wait_for_focus() {
        SDL_SetWindowInputFocus(window_);
        // Up to 1000 rounds of 10 ms, so about ten seconds before giving up.
        for (int i = 0; i < 1000; ++i) {
            SDL_PumpEvents();
            // Throws away the window's start-up events so that they do not mix with what a test
            // pushes.
            SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
            if (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) return true;
            SDL_Delay(10);
        }
        return false;
    }

    // Connects a Launcher with its input pipeline to the agent simulator;
    // `before_connect` sets the other pipelines' seams.
    void connect(std::vector<std::uint8_t> input_key, std::uint32_t caps = 0,
                 const std::function<void(LauncherInput&)>& before_connect = {}) {
        sim::AgentControlOptions o;
        o.input_key = std::move(input_key);
        o.video_key.assign(video_key_.begin(), video_key_.end());
        // Zero keeps the simulator's own default caps.
        if (caps != 0) o.caps = caps;
        agent_ = std::make_unique<sim::AgentControl>(o);
        ASSERT_TRUE(agent_->start());
        launcher_ = std::make_unique<Launcher>();
        launcher_->set_handshake_settings(test::scaled_settings(0.5));
        // This creates the LauncherInput that before_connect fills in. The seams must be set
        // between here and connect(), since the pipeline start looks at them.
        launcher_->install_input_pipeline();
        if (before_connect) before_connect(*launcher_->input_pipeline());
        ConnectionParams p = test::agent_params(agent_->port());
        // Points input at the receiver instead of at the port derived from the control port.
        p.input_port = receiver_->port();
        ASSERT_TRUE(launcher_->connect(p, window_));
        // Set before the procedure is installed, so its first input message already finds the
        // Launcher.
        g_launcher = launcher_.get();
        bool ok = false;
        g_previous = win::set_window_proc(window_, session_proc, &ok);
        ASSERT_TRUE(ok);
    }
    // Uses the receiver's own key, so what the sender seals can be opened there.
    void connect_keyed() { connect(std::vector<std::uint8_t>(input_key_.begin(), input_key_.end())); }

    void push(SDL_Event e) {
        e.common.timestamp = SDL_GetTicks();
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        // The queue is emptied straight after the push, so the tests rely on the window procedure
        // having been served during it, and nothing is left over for a later pump.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void key(SDL_Scancode sc, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = SDL_GetWindowID(window_);
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = sc;
        e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
        push(e);
    }
    // The relative values are what the tests look for in the records; the absolute position stays
    // at 100, 100 throughout.
    void motion(int xrel, int yrel) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(window_);
        e.motion.xrel = xrel;
        e.motion.yrel = yrel;
        e.motion.x = 100;
        e.motion.y = 100;
        push(e);
    }
    void button(Uint8 b, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.windowID = SDL_GetWindowID(window_);
        e.button.button = b;
        e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = 100;
        e.button.y = 100;
        push(e);
    }
    void wheel(int y) {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = SDL_GetWindowID(window_);
        e.wheel.y = y;
        e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        push(e);
    }

    std::vector<ReceivedInput> of_type(std::uint8_t type) const {
        // Builds a new list on each call, in the order the receiver holds the events, so an index
        // into an earlier result keeps its meaning.
        std::vector<ReceivedInput> out;
        for (const auto& r : receiver_->events())
            if (r.type == type) out.push_back(r);
        return out;
    }
    // Waits for `n` records of a type; the datagrams of one event arrive in order.
    bool wait_type(std::uint8_t type, std::size_t n, std::chrono::milliseconds timeout = 30s) const {
        // Succeeds as soon as at least n have arrived. It cannot show that no more will follow;
        // tests that need this sleep first and count again.
        return test::eventually([&] { return of_type(type).size() >= n; }, timeout);
    }
    test::LogCapture logs_;
    std::array<std::uint8_t, 32> input_key_ = key_of(0x21);
    std::array<std::uint8_t, 32> video_key_ = key_of(0x51);
    SDL_Window* window_ = nullptr;
    std::unique_ptr<sim::InputReceiver> receiver_;
    std::unique_ptr<sim::AgentControl> agent_;
    std::unique_ptr<Launcher> launcher_;
    std::unique_ptr<ClientCursor> cursor_;
    // The video pipeline's share of the client cursor.
    CursorFeed feed_;
    // Declared after feed_, which it takes in its constructor; members are initialised in this
    // order.
    CursorDatagramPath path_{feed_};
    CursorRenderLayout layout_;
};

// Each press must arrive twice and each release three times, with the right codes, one sequence
// number per record and one sealing shared by its copies.
TEST_F(InputPipelineTest, KeysReachTheAgentWithWindowsCodesTwiceAndReleasesAThirdTime) {
    connect_keyed();
    ASSERT_TRUE(logs_.has("Launcher: input -> 127.0.0.1:" + std::to_string(receiver_->port()) +
                          " (connect-info host)"));
    ASSERT_TRUE(logs_.has("Launcher: input pipeline started"));
    ASSERT_NE(launcher_->raw_input(), nullptr);
    ASSERT_TRUE(launcher_->input_sender()->keyed());

    struct Case {
        const char* name;
        SDL_Scancode scancode;
        std::uint16_t vk;
        std::uint8_t scan;
        std::uint8_t e0;
    };
    // Pairs such as left and right Ctrl share both the virtual key and the scan code, and differ
    // only in the flag bit with value 2; Enter and keypad Enter do the same.
    const Case keys[] = {
        {"A", SDL_SCANCODE_A, 0x41, 0x1E, 0},          {"left Ctrl", SDL_SCANCODE_LCTRL, 0x11, 0x1D, 0},
        {"right Ctrl", SDL_SCANCODE_RCTRL, 0x11, 0x1D, 2}, {"left arrow", SDL_SCANCODE_LEFT, 0x25, 0x4B, 2},
        {"keypad Enter", SDL_SCANCODE_KP_ENTER, 0x0D, 0x1C, 2}, {"Enter", SDL_SCANCODE_RETURN, 0x0D, 0x1C, 0},
        {"Delete", SDL_SCANCODE_DELETE, 0x2E, 0x53, 2},    {"F11", SDL_SCANCODE_F11, 0x7A, 0x57, 0},
    };
    const std::uint64_t start_us = now_us();
    for (const Case& k : keys) {
        key(k.scancode, true);
        key(k.scancode, false);
    }
    const std::size_t n = std::size(keys);
    // Downs twice; ups twice at once and a third time about 15 ms later.
    ASSERT_TRUE(wait_type(3, 2 * n)) << "key downs: " << of_type(3).size();
    ASSERT_TRUE(wait_type(4, 3 * n)) << "key ups: " << of_type(4).size();
    // Leaves time for a surplus copy to show up before the exact counts are checked.
    std::this_thread::sleep_for(100ms);
    const auto downs = of_type(3);
    const auto ups = of_type(4);
    ASSERT_EQ(downs.size(), 2 * n);
    ASSERT_EQ(ups.size(), 3 * n) << "each release goes out three times, no more";
    for (std::size_t i = 0; i < n; ++i) {
        const Case& k = keys[i];
        for (const auto* list : {&downs, &ups}) {
            const bool up = list == &ups;
            std::size_t copies = 0;
            std::uint16_t seq = 0;
            for (const auto& r : *list) {
                // The flag bit has to be part of the match, or the copies of left and right Ctrl
                // would be counted together.
                if (r.virtual_key != k.vk || r.scan != k.scan || (r.key_flags & 2) != k.e0) continue;
                // The first copy found sets the sequence number that the others must repeat.
                if (copies == 0) seq = r.sequence;
                ++copies;
                EXPECT_EQ(r.sequence, seq) << k.name << ": every copy is the same record";
                EXPECT_EQ(r.version, 1);
                EXPECT_EQ(r.key_flags & 1, up ? 1 : 0) << k.name;
                EXPECT_GE(r.time_us, start_us) << k.name;
                EXPECT_LE(r.time_us, now_us()) << k.name;
            }
            EXPECT_EQ(copies, up ? 3u : 2u) << k.name << (up ? " up" : " down");
        }
    }
    // The capture numbers its records in order: down, up, down, up...
    std::vector<std::uint16_t> record_seqs;
    // Keeps each sequence number at its first appearance, so duplicates and late third releases do
    // not disturb the order: 8 keys leave 16 numbers.
    for (const auto& r : receiver_->events())
        if ((r.type == 3 || r.type == 4) &&
            std::find(record_seqs.begin(), record_seqs.end(), r.sequence) == record_seqs.end())
            record_seqs.push_back(r.sequence);
    ASSERT_EQ(record_seqs.size(), 2 * n);
    // The cast lets the 16-bit number wrap, so a run that passes 65535 and goes on at 0 still
    // counts as consecutive.
    for (std::size_t i = 1; i < record_seqs.size(); ++i)
        EXPECT_EQ(record_seqs[i], static_cast<std::uint16_t>(record_seqs[0] + i));
    // The nonce numbers the sealings: a duplicate is the identical datagram,
    // any other datagram has a nonce of its own.
    std::map<std::uint16_t, std::array<std::uint8_t, 56>> by_nonce;
    for (const auto& r : receiver_->events()) {
        if (r.type != 3 && r.type != 4) continue;  // link statistics go out meanwhile
        // emplace leaves an existing entry alone, so a repeated nonce is compared with the first
        // datagram that carried it.
        const auto [it, fresh] = by_nonce.emplace(r.nonce_sequence, r.datagram);
        if (!fresh) {
            EXPECT_EQ(it->second, r.datagram) << "nonce " << r.nonce_sequence << " used for two sealings";
        }
    }
    // 16 nonces stand for 40 datagrams here: 16 for the presses and 24 for the releases.
    EXPECT_EQ(by_nonce.size(), 2 * n) << "one sealing per record; duplicates and resends repeat it";
    EXPECT_EQ(receiver_->rejected(), 0u);
}

// Motion goes out once, wheel records twice, and button records carry the whole state of the
// buttons rather than the one that changed.
TEST_F(InputPipelineTest, MouseMotionButtonsAndWheelReachTheAgent) {
    connect_keyed();
    motion(7, -3);
    button(SDL_BUTTON_LEFT, true);
    // Sent while left is held, so this motion record must carry the left button as well.
    motion(-2, 5);
    button(SDL_BUTTON_RIGHT, true);
    button(SDL_BUTTON_LEFT, false);
    button(SDL_BUTTON_RIGHT, false);
    wheel(1);
    wheel(-2);
    ASSERT_TRUE(wait_type(2, 4)) << "wheel records, each twice";
    // Two presses and two releases, each sent twice, make 8; the late resend of the last release
    // makes 9.
    ASSERT_TRUE(wait_type(1, 9)) << "buttons: " << of_type(1).size();
    std::this_thread::sleep_for(100ms);

    const auto moves = of_type(0);
    ASSERT_EQ(moves.size(), 2u) << "motion goes out once";
    EXPECT_EQ(moves[0].dx, 7);
    EXPECT_EQ(moves[0].dy, -3);
    EXPECT_EQ(moves[0].buttons, 0);
    EXPECT_EQ(moves[1].dx, -2);
    EXPECT_EQ(moves[1].dy, 5);
    EXPECT_EQ(moves[1].buttons, input_buttons::kLeft);

    std::vector<std::uint8_t> states;
    for (const auto& r : of_type(1)) states.push_back(r.buttons);
    // Presses twice; releases twice at once, then once more after ~15 ms
    // (the left release is superseded by the later right release).
    ASSERT_GE(states.size(), 9u);
    // Left is 1 and right is 2: left down gives 1, right down 3, left up 2 and right up 0, each
    // state twice.
    EXPECT_EQ(std::vector<std::uint8_t>(states.begin(), states.begin() + 8),
              (std::vector<std::uint8_t>{1, 1, 3, 3, 2, 2, 0, 0}));
    EXPECT_EQ(states.back(), 0) << "the last resend carries the final state";

    const auto wheels = of_type(2);
    ASSERT_EQ(wheels.size(), 4u);
    // One wheel step is 120 units, so a push of 1 gives 120 and a push of -2 gives -240.
    EXPECT_EQ(wheels[0].wheel, 120);
    EXPECT_EQ(wheels[1].wheel, 120);
    EXPECT_EQ(wheels[2].wheel, -240);
    EXPECT_EQ(wheels[3].wheel, -240);
    EXPECT_EQ(launcher_->held_buttons(), 0);
}

// Checks the gate from both sides: new presses, motion and wheel stop at an open panel, while
// releases still get through so that nothing stays held on the agent.
TEST_F(InputPipelineTest, AnOpenPanelHoldsInputBackAndOnlyReleasesPass) {
    connect_keyed();
    // Left held on the agent, and a key held, before the panel opens.
    button(SDL_BUTTON_LEFT, true);
    key(SDL_SCANCODE_W, true);
    ASSERT_TRUE(wait_type(1, 2));
    ASSERT_TRUE(wait_type(3, 2));
    EXPECT_EQ(launcher_->held_buttons(), input_buttons::kLeft);

    launcher_->set_panel_open(true);
    // Taken before the blocked events, so that whatever slips past the gate shows up in the total.
    const std::size_t before = receiver_->count();
    motion(5, 5);
    button(SDL_BUTTON_RIGHT, true);
    wheel(1);
    key(SDL_SCANCODE_E, true);
    launcher_->send_media_keyframe_request();  // not input: goes around the gate
    // The request, which does arrive, marks the point by which the events pushed before it would
    // have been sent.
    ASSERT_TRUE(wait_type(7, 2));
    EXPECT_EQ(receiver_->count(), before + 2) << "only the keyframe request went out";

    // Releases pass: the held key, and the left button (right was never sent).
    key(SDL_SCANCODE_W, false);
    button(SDL_BUTTON_LEFT, false);
    ASSERT_TRUE(wait_type(4, 3)) << "the key release, three times";
    // Two copies of the press, two of the release and one later resend.
    ASSERT_TRUE(wait_type(1, 5)) << "the left release";
    std::this_thread::sleep_for(100ms);
    const auto buttons = of_type(1);
    ASSERT_GE(buttons.size(), 4u);
    // The first two records are the left press; from there on every state must be 0, without a
    // trace of the blocked right button.
    for (std::size_t i = 2; i < buttons.size(); ++i)
        EXPECT_EQ(buttons[i].buttons, 0) << "the right press never reaches the agent";
    EXPECT_EQ(launcher_->held_buttons(), 0);
    EXPECT_TRUE(of_type(0).empty()) << "no motion while the panel is open";
    EXPECT_TRUE(of_type(2).empty()) << "no wheel while the panel is open";
    for (const auto& r : of_type(3)) EXPECT_EQ(r.virtual_key, 'W') << "no key press while the panel is open";

    // A client cursor pointer record with a new press is dropped; one that
    // releases is cut down to the release.
    launcher_->set_panel_open(false);
    InputEvent p = make_input_event(InputEventType::PointerAbsolute, now_us());
    p.set_buttons(input_buttons::kLeft | input_buttons::kRight);
    launcher_->send_pointer_event(p);
    ASSERT_TRUE(wait_type(9, 2)) << "a pointer change goes out twice";
    // Left is 1 and right is 2, so the gate now counts both as held.
    EXPECT_EQ(launcher_->held_buttons(), 3);
    launcher_->set_panel_open(true);
    // Compared with the held left and right, this record lets go of right and presses middle. The
    // release makes it worth sending, and the new press is cut out, which leaves left.
    p.set_buttons(input_buttons::kLeft | input_buttons::kMiddle);
    launcher_->send_pointer_event(p);
    // The first record accounted for two, so a third can only come from the second one.
    ASSERT_TRUE(wait_type(9, 3));
    EXPECT_EQ(of_type(9).back().buttons, input_buttons::kLeft) << "the middle press is taken out";
    EXPECT_EQ(launcher_->held_buttons(), input_buttons::kLeft);

    // Releasing the mouse to the desktop tells the agent all buttons are up,
    // even while the panel is open.
    const std::size_t buttons_before = of_type(1).size();
    // Puts a non-zero value there, so the zero checked below must come from the release.
    launcher_->raw_input()->set_last_sent_buttons(1);
    launcher_->release_pointer_buttons();
    ASSERT_TRUE(wait_type(1, buttons_before + 2));
    EXPECT_EQ(of_type(1).back().buttons, 0);
    EXPECT_EQ(launcher_->held_buttons(), 0);
    EXPECT_EQ(launcher_->raw_input()->last_sent_buttons(), 0);
    EXPECT_EQ(receiver_->rejected(), 0u);
}

// The figures offered through the video seam must come back in the statistics that the simulator
// receives.
TEST_F(InputPipelineTest, KeyframeRequestsAndLinkStatisticsReachTheAgent) {
    connect(std::vector<std::uint8_t>(input_key_.begin(), input_key_.end()), 0, [](LauncherInput& in) {
        // Set through the seam before the connect; the values are distinct and non-zero, so a
        // default cannot pass for them.
        in.video_link_figures = [] { return VideoLinkFigures{12.4, 3, true}; };
    });
    launcher_->send_media_keyframe_request();
    ASSERT_TRUE(wait_type(7, 2));
    const auto requests = of_type(7);
    EXPECT_EQ(requests[0].datagram, requests[1].datagram) << "one sealed request sent twice";

    // The statistics reporter hands each report to the input path.
    ASSERT_TRUE(wait_type(8, 3, 3s)) << "link statistics every 100 ms";
    const auto stats = of_type(8);
    for (const auto& r : stats) {
        // The record carries whole milliseconds, so 12.4 arrives as 12.
        EXPECT_EQ(r.rtt_ms, 12) << "the video socket's media round trip";
        EXPECT_EQ(r.frames_given_up, 3u);
        EXPECT_EQ(r.awaiting_keyframe, 1u);
        EXPECT_EQ(r.fps_x10, 0) << "nothing decoded in this session";
    }
    const ClientStats now = launcher_->client_stats();
    // Percent is sent in hundredths and jitter in tenths of a millisecond, rounded by adding 0.5
    // before the cast: a loss of 1.25 % becomes 125, a jitter of 3.14 ms becomes 31.
    EXPECT_EQ(stats.back().loss_x100, static_cast<std::uint16_t>(now.packet_loss_pct * 100 + 0.5f));
    EXPECT_EQ(stats.back().jitter_x10, static_cast<std::uint16_t>(now.jitter_ms * 10 + 0.5f));
    EXPECT_EQ(receiver_->rejected(), 0u);
}

// A bad key costs the session its input but not its life, and nothing may leave in the clear.
TEST_F(InputPipelineTest, AWrongLengthKeyLeavesTheSenderUnkeyedAndTheSessionRunning) {
    // 16 bytes, where the other tests use 32.
    connect(std::vector<std::uint8_t>(16, 0x5A));
    EXPECT_TRUE(logs_.has("InputSender: invalid key length 16"));
    EXPECT_TRUE(logs_.has("Launcher: input pipeline started")) << "the start still reports success";
    EXPECT_FALSE(logs_.has("Launcher: input pipeline failed"));
    ASSERT_NE(launcher_->input_sender(), nullptr);
    EXPECT_FALSE(launcher_->input_sender()->keyed());
    key(SDL_SCANCODE_A, true);
    launcher_->send_media_keyframe_request();
    // Nothing is expected, so there is no event to poll for; a fixed wait stands in for it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(receiver_->count(), 0u);
    EXPECT_EQ(receiver_->rejected(), 0u) << "nothing unsealed left either";
    EXPECT_TRUE(launcher_->is_running());
}

TEST_F(InputPipelineTest, NoWindowMeansNoCaptureAndTheSessionGoesOnWithoutInput) {
    sim::AgentControlOptions o;
    o.input_key.assign(input_key_.begin(), input_key_.end());
    agent_ = std::make_unique<sim::AgentControl>(o);
    ASSERT_TRUE(agent_->start());
    launcher_ = std::make_unique<Launcher>();
    launcher_->set_handshake_settings(test::scaled_settings(0.5));
    launcher_->install_input_pipeline();
    // Called directly because the fixture's connect() passes the window and installs the window
    // procedure.
    ASSERT_TRUE(launcher_->connect(test::agent_params(agent_->port()), nullptr));
    EXPECT_TRUE(logs_.has("Launcher: SDL_GetWindowWMInfo failed:"));
    EXPECT_TRUE(logs_.has("Launcher: RawInputWin::start failed"));
    EXPECT_TRUE(logs_.has("Launcher: input pipeline failed (continuing without input)"));
    // The start returns at the failed capture, before it makes a sender or stores the capture.
    EXPECT_EQ(launcher_->input_sender(), nullptr);
    EXPECT_EQ(launcher_->raw_input(), nullptr);
    // Nothing to send with and nothing to forget.
    std::vector<InputEvent> events{make_mouse_buttons(1, now_us())};
    // These calls must return quietly when the state exists but the capture and sender do not.
    launcher_->forward_input(events);
    launcher_->release_pointer_buttons();
    EXPECT_EQ(launcher_->held_buttons(), 0);
    EXPECT_TRUE(launcher_->is_running());
    win::set_window_proc(window_, nullptr);  // nothing was installed; TearDown puts the default back
}

TEST_F(InputPipelineTest, MuteTogglesAndTheRelayPathRefusesWhatItCannotCarry) {
    // The relay path runs on the sending threads, the statistics among them.
    struct Relay {
        std::mutex mutex;
        std::vector<std::size_t> lengths;
        std::atomic<bool> answer{false};
        std::vector<std::size_t> seen() {
            std::lock_guard<std::mutex> lock(mutex);
            return lengths;
        }
    };
    // Shared with the seam, because the Launcher runs on until TearDown, after the test's local
    // variables are gone.
    auto relay = std::make_shared<Relay>();
    connect(std::vector<std::uint8_t>(input_key_.begin(), input_key_.end()), 0, [relay](LauncherInput& in) {
        in.relay_queue = [relay](const std::uint8_t*, std::size_t n) {
            std::lock_guard<std::mutex> lock(relay->mutex);
            // Noted before the answer is given, so a datagram that the relay declines is recorded
            // too.
            relay->lengths.push_back(n);
            return relay->answer.load();
        };
    });
    std::vector<bool> applied;
    launcher_->stages.set_audio_muted = [&](bool m) { applied.push_back(m); };
    EXPECT_TRUE(launcher_->toggle_mute());
    EXPECT_FALSE(launcher_->toggle_mute());
    EXPECT_EQ(applied, (std::vector<bool>{true, false}));
    const auto lines = logs_.matching("Launcher: audio ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Launcher: audio muted"), std::string::npos);
    EXPECT_NE(lines[1].find("Launcher: audio unmuted"), std::string::npos);

    // 2049 bytes, one over the limit; the later call with 2048 passes the length check and is
    // turned down only by the relay itself.
    std::vector<std::uint8_t> big(kRelayInputMaxBytes + 1, 1);
    EXPECT_FALSE(launcher_->send_input_via_relay(big.data(), big.size()));
    EXPECT_FALSE(launcher_->send_input_via_relay(nullptr, 56));
    EXPECT_FALSE(launcher_->send_input_via_relay(big.data(), 0));
    // Lengths from the session's own datagrams may be here already, but none of the three refused
    // calls may have added one.
    for (std::size_t n : relay->seen()) EXPECT_EQ(n, kInputDatagramSize) << "refused before the relay is asked";
    EXPECT_FALSE(launcher_->send_input_via_relay(big.data(), kRelayInputMaxBytes)) << "media not via the relay";
    EXPECT_EQ(relay->seen().back(), kRelayInputMaxBytes);
    // While media do not come through the relay, input takes the sender's own socket.
    key(SDL_SCANCODE_A, true);
    ASSERT_TRUE(wait_type(3, 2));
    // A datagram that the relay declined is not counted as relayed, although it was offered there.
    EXPECT_EQ(launcher_->input_sender()->counters().relay, 0u);
    relay->answer.store(true);
    key(SDL_SCANCODE_A, false);
    std::this_thread::sleep_for(100ms);
    // The test's relay only notes lengths and passes nothing on, so a release it has accepted must
    // not appear at the receiver.
    EXPECT_TRUE(of_type(4).empty()) << "the relay took the release";
    // All three copies of the release take the relay; other datagrams may add to the count.
    EXPECT_GE(launcher_->input_sender()->counters().relay, 3u);
}

// Registration is repeated on request, a failed repeat leaves the earlier one working, and a
// stopped capture stays unregistered.
TEST_F(InputPipelineTest, TheCaptureRegistersItsDevicesAgainAfterAModeChange) {
    connect_keyed();
    const std::string registered = "RawInputWin: registered mouse + keyboard raw input";
    // A baseline rather than a fixed 1, so the checks below depend only on how many registrations
    // are added.
    const std::size_t before = logs_.count(registered);
    EXPECT_GE(before, 1u) << "the capture registered once at the start";
    launcher_->update_input_capture();
    EXPECT_EQ(logs_.count(registered), before + 1);
    // Makes the next registration fail, which must show up as a log line and nothing else.
    rawinput::testing::fail_next_registration(rawinput::kErrorInvalidWindow);
    launcher_->update_input_capture();
    EXPECT_TRUE(logs_.has("RawInputWin: RegisterRawInputDevices failed (err=1400)"));
    // The earlier registration stands: keys still reach the agent.
    key(SDL_SCANCODE_Q, true);
    ASSERT_TRUE(wait_type(3, 2));
    EXPECT_EQ(of_type(3).back().virtual_key, 'Q');
    // A stopped capture is not registered again.
    launcher_->raw_input()->stop();
    launcher_->update_input_capture();
    // Still only one more than the baseline: neither the failed attempt nor the call after the
    // stop logged a registration.
    EXPECT_EQ(logs_.count(registered), before + 1);
}

sim::SimCursorImage arrow(std::uint16_t size) {
    sim::SimCursorImage img;
    img.width = size;
    img.height = size;
    img.hot_x = 1;
    img.hot_y = 1;
    // Fills the image row by row with 4 bytes a pixel. Pixels with x <= y are opaque and the rest
    // transparent, which gives a triangle; the third byte rises by 8 per column and reaches 184 at
    // size 24.
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            img.rgba.insert(img.rgba.end(), {0xE0, 0x30, static_cast<std::uint8_t>(x * 8),
                                             static_cast<std::uint8_t>(x <= y ? 255 : 0)});
    return img;
}

// Follows the cursor both ways: shape and state come in over UDP and set the window's cursor, then
// window positions go out as absolute pointer records scaled through the picture layout.
TEST_F(InputPipelineTest, TheHostCursorIsDrawnAndThePointerGoesOutThroughTheLayout) {
    auto d = make_decryption();
    ASSERT_TRUE(d->set_key(video_key_.data(), video_key_.size()));
    // The path gets the video key before the socket thread starts feeding it datagrams; the cursor
    // sender below seals with the same key.
    path_.set_decryption(std::move(d));
    // A 960x720 picture in the 640x360 window, fitted first: 480x360 between bars.
    layout_ = CursorRenderLayout{640, 360, 960, 720, 0, 0, 0, 960, 720, 80, 0, 480, 360};
    connect(std::vector<std::uint8_t>(input_key_.begin(), input_key_.end()), ClientCursor::kCapClientCursor,
            [this](LauncherInput& in) {
                in.cursor_feed = [this] { return &feed_; };
                // Reads layout_ on each call, so the cases further down can switch the layout
                // without connecting again.
                in.render_layout = [this](CursorRenderLayout& out) {
                    out = layout_;
                    return true;
                };
            });
    // The capability must survive the handshake, or the client cursor would have nothing to work
    // with.
    ASSERT_EQ(launcher_->effective_caps() & ClientCursor::kCapClientCursor, ClientCursor::kCapClientCursor);
    CursorSocket socket(path_);
    sim::CursorSender agent(video_key_);
    ASSERT_TRUE(agent.open(socket.port()));

    cursor_ = std::make_unique<ClientCursor>(launcher_->cursor_host(), window_, true);
    ASSERT_TRUE(cursor_->enabled());
    const auto img = arrow(24);
    const auto id = sim::cursor_image_id(img);
    ASSERT_TRUE(agent.send_shape(img));
    // Visible, with the image's id, at 480, 360: the middle of the 960x720 picture.
    ASSERT_TRUE(agent.send_state(true, id, 480, 360, 960, 720));
    // Shape and state are separate datagrams, and the cursor needs both before it can draw.
    ASSERT_TRUE(test::eventually([&] { return feed_.counters().shapes >= 1 && feed_.counters().states >= 1; }))
        << "the cursor datagrams never reached the feed";

    // Stands in for one turn of the window's event loop; update() gets the time in milliseconds,
    // hence the division.
    const auto turn = [&] {
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        cursor_->update(false, false, now_us() / 1000);
    };
    // Repeats whole turns, since the mode changes inside update() and may need more than one.
    const bool absolute = test::eventually([&] {
        turn();
        return cursor_->mode() == ClientCursor::kAbsolute && cursor_->drawing();
    });
    ASSERT_TRUE(absolute) << "mode " << cursor_mode_name(cursor_->mode());
    EXPECT_NE(SDL_GetCursor(), SDL_GetDefaultCursor()) << "the host's shape is the window's cursor";
    EXPECT_FALSE(launcher_->raw_input()->emit_mouse()) << "absolute mode: the capture makes no mouse records";
    // The cursor tells the agent it draws the shape.
    const auto drawing_reported = [&] {
        for (const auto& r : of_type(10))
            if (r.drawing == 1 && r.requested_shape == 0) return true;
        return false;
    };
    ASSERT_TRUE(test::eventually([&] {
        turn();
        return drawing_reported();
    })) << "cursor feedback with the drawing flag";

    struct Case {
        const char* name;
        CursorRenderLayout layout;
        int x, y;
        std::uint16_t hx, hy;
    };
    const CursorRenderLayout fit{640, 360, 960, 720, 0, 0, 0, 960, 720, 80, 0, 480, 360};
    // Fill crops the picture to the window's shape: 960 wide at 640:360 leaves 540 of the 720
    // rows, starting at (720 - 540) / 2 = 90.
    const CursorRenderLayout fill{640, 360, 960, 720, 1, 0, 90, 960, 540, 0, 0, 640, 360};
    const CursorRenderLayout stretch{640, 360, 960, 720, 2, 0, 0, 960, 720, 0, 0, 640, 360};
    // The expected values scale the middle of a window pixel to 0..65535. Fit, centre: (320.5 -
    // 80) / 480 * 65535 = 32836. Positions in the side bars clamp to 0 or 65535. Fill, top left: y
    // is (90 + 0.5 * 540 / 360) / 720 * 65535 = 8260, because the cropped rows count as well.
    const Case cases[] = {
        {"fit, centre", fit, 320, 180, 32836, 32859},
        {"fit, left bar", fit, 40, 10, 0, 1911},
        {"fit, right bar", fit, 600, 350, 65535, 63806},
        {"fill, centre", fill, 320, 180, 32819, 32836},
        {"fill, top left", fill, 0, 0, 51, 8260},
        {"stretch, centre", stretch, 320, 180, 32819, 32859},
        {"stretch, bottom right", stretch, 639, 359, 65484, 65444},
    };
    for (const Case& c : cases) {
        layout_ = c.layout;
        // A turn after each switch lets the cursor take up the new layout before the motion is
        // handled.
        turn();
        ASSERT_EQ(cursor_->mode(), ClientCursor::kAbsolute) << c.name;
        // Counted anew for each case, so the wait below cannot be satisfied by an earlier record.
        const std::size_t before = of_type(9).size();
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(window_);
        e.motion.x = c.x;
        e.motion.y = c.y;
        ASSERT_TRUE(cursor_->handle_event(e)) << c.name;
        ASSERT_TRUE(wait_type(9, before + 1)) << c.name;
        const auto p = of_type(9).back();
        EXPECT_EQ(p.x, c.hx) << c.name;
        EXPECT_EQ(p.y, c.hy) << c.name;
        EXPECT_EQ(p.buttons, 0) << c.name;
    }

    // A click in absolute mode goes out as an absolute pointer record with the
    // button, through the gate: held on the agent until released.
    SDL_Event b{};
    b.type = SDL_MOUSEBUTTONDOWN;
    b.button.windowID = SDL_GetWindowID(window_);
    b.button.button = SDL_BUTTON_LEFT;
    b.button.x = 320;
    b.button.y = 180;
    const std::size_t before = of_type(9).size();
    ASSERT_TRUE(cursor_->handle_event(b));
    ASSERT_TRUE(wait_type(9, before + 2)) << "a button change goes out twice";
    EXPECT_EQ(of_type(9).back().buttons, input_buttons::kLeft);
    EXPECT_EQ(launcher_->held_buttons(), input_buttons::kLeft);
    // Only the type changes; position and button stay, so this is the matching release for the
    // press above.
    b.type = SDL_MOUSEBUTTONUP;
    ASSERT_TRUE(cursor_->handle_event(b));
    ASSERT_TRUE(wait_type(9, before + 4));
    EXPECT_EQ(of_type(9).back().buttons, 0);
    EXPECT_EQ(launcher_->held_buttons(), 0);

    cursor_->finish();
    EXPECT_EQ(receiver_->rejected(), 0u);
    // Every cursor datagram opened with the video key, so the drawing above rests on properly
    // decrypted data.
    EXPECT_EQ(path_.counters().auth_failures, 0u);
}

}  // namespace
}  // namespace tw
