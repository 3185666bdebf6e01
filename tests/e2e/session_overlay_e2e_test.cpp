// The overlay in whole sessions of the real engine on an X display (Xvfb)
// against the agent and service simulators, in both languages: the
// first-frame status until the first picture, the statistics display on its
// hotkey, input held back while a panel is open, the quality picker's bit-rate
// request reaching the agent, the picture scale changed from the menu and
// saved, and the session ended from the menu. Keys come from xdotool; the
// screen is read back from the X server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "child_process.h"
#include "engine_rig.h"
#include "x_screen_pixel.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/agent_video.h"
#include "sim/agent/input_receiver.h"
#include "sim/service/control_bridge.h"
#include "sim/service/service_sim.h"
#include "tests/support/free_port.h"
#include "tests/support/need.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using sim::Answer;

const std::string kEngine = TW_ENGINE_PATH;
constexpr const char* kSessionId = "sess-overlay-1";
// The agent's picture, a 4:3 solid colour: on the 16:10 screen "fit" leaves
// black bars at the sides, "fill" covers them.
constexpr int kPicR = 20, kPicG = 60, kPicB = 200;
// In the right-hand bar "fit" leaves, clear of the statistics display (top left) and of the menu (centre).
constexpr int kRightBarX = 1240;

struct Px {
    int r = -1, g = -1, b = -1;
};
Px pixel(int x, int y) {
    Px p;
    if (!screen_pixel(x, y, p.r, p.g, p.b)) return {};
    return p;
}
bool near(Px p, int r, int g, int b, int tolerance = 16) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

// A point of the picture right of the menu panel: darkened while a modal layer covers it.
bool layer_open() { return near(pixel(1000, 400), kPicR * 115 / 255, kPicG * 115 / 255, kPicB * 115 / 255, 12); }
// The menu's "Back to the game" button (yellow-green) somewhere in the middle column.
bool menu_button_shown() {
    for (int y = 200; y < 600; y += 6)
        if (near(pixel(640, y), 0xdf, 0xff, 0x00, 24)) return true;
    return false;
}
// Where a column of the screen changes colour, for failure messages.
std::string column_text(int x) {
    std::string s;
    Px last;
    for (int y = 0; y < 800; y += 4) {
        const Px p = pixel(x, y);
        if (p.r == last.r && p.g == last.g && p.b == last.b) continue;
        s += "y" + std::to_string(y) + "=" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + " ";
        last = p;
    }
    return s;
}
bool layer_closed() { return near(pixel(1000, 400), kPicR, kPicG, kPicB); }

class SessionOverlayE2E : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        TW_NEED(!env_or_empty("DISPLAY").empty(), "an X display (Xvfb, through xvfb-run)");
        ASSERT_TRUE(service_.start());
        ASSERT_TRUE(agent_.start());
        bridge_.add_session(kSessionId, "127.0.0.1", agent_.port());
    }

    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "launcher.log:\n%s\n", log().substr(0, 30000).c_str());
    }

    ChildOptions engine_options(std::uint16_t input_port) {
        ChildOptions o;
        o.args = stream_args(kEngine, agent_.port(), kSessionId, service_.host_text(),
                             {"--width", "640", "--height", "480", "--fps", "30", "--bitrate", "15000", "--no-audio",
                              "--lang", GetParam(),
                              // Below the ephemeral range: the default (the agent's port - 3) may be another test's.
                              "--video", std::to_string(test::free_udp_port())});
        if (input_port != 0) {
            o.args.push_back("--input");
            o.args.push_back(std::to_string(input_port));
        }
        o.env = engine_environment(dir_.path(), "stok-overlay", "atok-overlay");
        o.cwd = dir_.path();
        return o;
    }
    // Gives the session window the keyboard focus.
    bool focus_window() {
        std::string window;
        if (!eventually([&] {
                window = xdotool("search --name \"Tarn Whistle\"");
                return !window.empty();
            }, 10s))
            return false;
        window = window.substr(0, window.find('\n'));
        xdotool("windowactivate --sync " + window);
        xdotool("windowfocus --sync " + window);
        return true;
    }
    // Through the X test extension to the focused window, so modifiers are real key presses.
    static void keys(const std::string& k) { xdotool("key --delay 40 " + k); }

public:
    std::string log() const { return read_file(dir_.path() + "/launcher.log"); }

protected:
    TempDir dir_;
    sim::ServiceSim service_;
    sim::ControlBridge bridge_{service_};
    sim::AgentControl agent_{sim::AgentControlOptions{}};
};

TEST_P(SessionOverlayE2E, PanelsDriveTheSession) {
    sim::OptionTable table;
    sim::AgentVideoOptions video_options;
    sim::add_video_options(table, video_options);
    const std::string colour = "solid:" + std::to_string(kPicR) + "," + std::to_string(kPicG) + "," + std::to_string(kPicB);
    const char* argv[] = {"tw-sim-agent", "--video-picture", colour.c_str(), "--video-size", "640x480", "--video-fps", "30"};
    std::string error;
    ASSERT_TRUE(table.parse(static_cast<int>(std::size(argv)), const_cast<char**>(argv), error)) << error;
    TW_NEED(sim::VideoSource::encoder_available(video_options.spec.codec), "an H.264 encoder (FFmpeg's libx264)");
    sim::AgentVideo video;
    ASSERT_TRUE(video.start(video_options, agent_.options().video_key, error)) << error;
    service_.set_answer(sim::kIceCandidateGet,
                        Answer::json(200, loopback_candidates(video.port())));
    Child child(engine_options(0));
    ASSERT_TRUE(child.start());

    // The first-frame status shows from attach and clears on the first picture.
    ASSERT_TRUE(eventually([] { return near(pixel(640, 400), kPicR, kPicG, kPicB); }, 40s)) << "no picture";
    ASSERT_TRUE(eventually([&] { return log().find("Overlay: first frame presented ") != std::string::npos; }, 10s));
    ASSERT_TRUE(eventually([] { return near(pixel(640, 650), kPicR, kPicG, kPicB); }, 5s)) << "status still drawn";
    EXPECT_TRUE(near(pixel(40, 400), 0, 0, 0, 4)) << "fit leaves black bars";
    EXPECT_TRUE(near(pixel(kRightBarX, 400), 0, 0, 0, 4)) << "fit leaves black bars";

    ASSERT_TRUE(focus_window());

    // F1: the statistics display with its yellow-green frame-rate cell, the dark field and the title's light text.
    keys("F1");
    ASSERT_TRUE(eventually([] { return near(pixel(24, 70), 0xdf, 0xff, 0x00, 24); }, 10s)) << "no statistics";
    EXPECT_NE(log().find("Overlay: RmlUi on Direct3D 11, 1280x800"), std::string::npos);
    EXPECT_TRUE(near(pixel(17, 100), 255, 255, 255, 24)) << "white frame";
    bool light_title = false;
    for (int x = 40; x < 200 && !light_title; x += 2)
        for (int y = 24; y < 48 && !light_title; y += 2) light_title = pixel(x, y).r > 200 && pixel(x, y).b > 200;
    EXPECT_TRUE(light_title) << "title text";

    // The quality picker opens on the current preset (15 Mbit/s); the next one is 25 Mbit/s.
    keys("shift+alt+q");
    ASSERT_TRUE(eventually(layer_open, 10s)) << "picker did not open";
    keys("Down Return");
    ASSERT_TRUE(eventually([&] {
        for (const auto& l : agent_.lines())
            if (l.type == "set_settings" && l.text.find("\"bitrate\":25000") != std::string::npos) return true;
        return false;
    }, 10s)) << "no bit-rate request at the agent";
    EXPECT_NE(log().find("Overlay: requested bitrate 25000 kbps"), std::string::npos);
    keys("Escape");
    ASSERT_TRUE(eventually(layer_closed, 10s));

    // The menu's picture item: fit becomes fill, the bars are covered, and the choice is saved.
    keys("shift+alt+e");
    ASSERT_TRUE(eventually(layer_open, 10s));
    keys("Down Down Down Down Down Return");
    ASSERT_TRUE(eventually([&] {
        return read_file(dir_.path() + "/config/Tarnwhistle/config.json").find("fill") != std::string::npos;
    }, 10s)) << "scale not saved";
    // The next item steps the statistics transparency to 25 %, which the app hears as a prefs line.
    keys("Down Return");
    keys("Escape");
    // The statistics display is up on the left (taller than half the screen with all its rows), so the
    // right bar is the one that shows the fill.
    ASSERT_TRUE(eventually([] { return layer_closed() && near(pixel(kRightBarX, 400), kPicR, kPicG, kPicB); }, 10s))
        << "picture not filled: right bar " << column_text(kRightBarX) << " | picture " << column_text(1000);

    // The menu's end item (Shift+Tab from "Back to the game" wraps to it) ends the session.
    keys("shift+alt+e");
    ASSERT_TRUE(eventually(layer_open, 10s));
    keys("shift+Tab Return");
    const ChildResult result = child.wait(60000);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.status_lines(), (std::vector<std::string>{R"(@tw {"event":"connecting"})",
                                                               R"(@tw {"event":"streaming"})",
                                                               R"(@tw {"event":"prefs","hudTransparency":25})",
                                                               R"(@tw {"event":"ended","code":0,"reason":"user"})"}))
        << result.out;
    EXPECT_NE(log().find("Session: the player ended it from the menu"), std::string::npos);
    EXPECT_NE(log().find("Overlay: statistics transparency 25%"), std::string::npos);
    video.stop();
}

TEST_P(SessionOverlayE2E, WithoutPicturesTheFirstFrameStatusShowsAndWarns) {
    // No candidate: no video reaches the engine, the status stays up, and the watchdog ends the session.
    std::array<std::uint8_t, 32> input_key{};
    std::copy(agent_.options().input_key.begin(), agent_.options().input_key.end(), input_key.begin());
    sim::InputReceiver receiver(input_key);
    ASSERT_TRUE(receiver.start());
    Child child(engine_options(receiver.port()));
    ASSERT_TRUE(child.start());
    ASSERT_TRUE(eventually([] { return near(pixel(470, 650), 0x0d, 0x0d, 0x0d, 6) && near(pixel(440, 650), 255, 255, 255, 24); },
                           30s))
        << "no first-frame status on screen: " << pixel(470, 650).r << "," << pixel(470, 650).g << " / "
        << pixel(440, 650).r << "," << pixel(440, 650).g;
    // Input meanwhile goes to the agent's input port (no candidate); the menu holds it back.
    ASSERT_TRUE(focus_window());
    // The menu holds the game's input back: 'a' typed under it never reaches the agent, 'b' after it does.
    keys("shift+alt+e");
    ASSERT_TRUE(eventually(menu_button_shown, 5s)) << "menu did not open";
    keys("a");
    keys("Escape");
    ASSERT_TRUE(eventually([] { return !menu_button_shown(); }, 5s)) << "menu did not close";
    keys("b");
    // Releases always pass (nothing may stay held at the agent); presses do not while a panel is open.
    const auto presses = [&](std::uint16_t vk) {
        std::size_t n = 0;
        for (const auto& r : receiver.events())
            if (r.type == 3 && r.virtual_key == vk) ++n;
        return n;
    };
    const auto all_keys = [&] {
        std::string s = "port " + std::to_string(receiver.port()) + ", " + std::to_string(receiver.events().size()) + " records: ";
        for (const auto& r : receiver.events())
            if (r.type == 3 || r.type == 4) s += std::to_string(r.type) + ":" + std::to_string(r.virtual_key) + " ";
        return s;
    };
    ASSERT_TRUE(eventually([&] { return presses(0x42) >= 1; }, 10s)) << "keys after the menu never arrived: " << all_keys();
    EXPECT_EQ(presses(0x41), 0u) << "a key typed into the menu reached the agent: " << all_keys();

    ASSERT_TRUE(eventually([&] { return log().find("Overlay: still no picture after ") != std::string::npos; }, 20s));
    EXPECT_NE(log().find("— no video datagram has arrived (inbound media path)"), std::string::npos);
    const ChildResult result = child.wait(60000);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exit_code, 5) << result.out;
    // A watchdog end never carries the reason "user".
    ASSERT_FALSE(result.status_lines().empty());
    EXPECT_EQ(result.status_lines().back(), R"(@tw {"event":"ended","code":5})") << result.out;
}

INSTANTIATE_TEST_SUITE_P(Languages, SessionOverlayE2E, ::testing::Values("ru", "en"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param) == "ru" ? "Russian" : "English";
                         });

}  // namespace
}  // namespace tw::e2e
