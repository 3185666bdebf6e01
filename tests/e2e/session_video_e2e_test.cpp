// The real engine on an X display (Xvfb) shows the agent's picture: the agent
// simulator's video endpoint streams a solid colour (H.264, or HEVC with
// loss and parity), the engine writes "streaming" once, and a screenshot of
// the screen shows the colour in the middle of the window; the moving picture
// at a real stream's bit rate keeps changing on screen through a lossy link.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "child_process.h"
#include "engine_rig.h"
#include "x_screen_pixel.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/agent_video.h"
#include "sim/service/control_bridge.h"
#include "sim/service/service_sim.h"
#include "tests/support/free_port.h"
#include "tests/support/need.h"

namespace tw::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using sim::Answer;

const std::string kEngine = TW_ENGINE_PATH;
constexpr const char* kSessionId = "sess-video-1";

struct VideoCase {
    const char* name;
    const char* codec;
    const char* loss;
    const char* width = "640";
    const char* height = "360";
    bool stop_stream = false;  // the agent stops sending once the picture is up
    // "moving": the agent's moving picture at `bitrate` kbit/s (what a game
    // costs) in place of the solid colour; the screen must keep changing.
    const char* picture = "solid:230,120,20";
    const char* bitrate = "4000";
};

class SessionVideoE2E : public ::testing::TestWithParam<VideoCase> {
protected:
    void SetUp() override {
        TW_NEED(!env_or_empty("DISPLAY").empty(), "an X display (Xvfb, through xvfb-run)");
        ASSERT_TRUE(service_.start());
    }

    TempDir dir_;
    sim::ServiceSim service_;
    sim::ControlBridge bridge_{service_};
};

TEST_P(SessionVideoE2E, ScreenShowsTheAgentsPicture) {
    const VideoCase c = GetParam();
    // The agent names its codec in "session_ready"; the engine decodes that one.
    sim::AgentControlOptions agent_options;
    agent_options.codec = std::string(c.codec) == "hevc" ? 1 : 0;
    sim::AgentControl agent{agent_options};
    ASSERT_TRUE(agent.start());
    bridge_.add_session(kSessionId, "127.0.0.1", agent.port());

    const std::string size = std::string(c.width) + "x" + c.height;
    sim::OptionTable table;
    sim::AgentVideoOptions options;
    sim::add_video_options(table, options);
    const char* argv[] = {"tw-sim-agent", "--video-picture", c.picture,      "--video-codec",   c.codec,
                          "--video-size", size.c_str(),    "--video-fps",  "30",            "--video-loss",
                          c.loss,         "--video-xor",   "--video-bitrate", c.bitrate};
    std::string error;
    ASSERT_TRUE(table.parse(static_cast<int>(std::size(argv)), const_cast<char**>(argv), error)) << error;
    TW_NEED(sim::VideoSource::encoder_available(options.spec.codec), "an encoder for " << c.codec);
    sim::AgentVideo video;
    ASSERT_TRUE(video.start(options, agent.options().video_key, error)) << error;
    // The agent's video endpoint is the candidate the service publishes.
    service_.set_answer(sim::kIceCandidateGet,
                        Answer::json(200, loopback_candidates(video.port())));

    ChildOptions o;
    o.args = stream_args(kEngine, agent.port(), kSessionId, service_.host_text(),
                         {"--width", c.width, "--height", c.height, "--fps", "30", "--bitrate", c.bitrate, "--no-audio",
                          // Below the ephemeral range: the default (the agent's port - 3) may be another test's.
                          "--video", std::to_string(test::free_udp_port())});
    o.env = engine_environment(dir_.path(), "stok-video", "atok-video");
    o.cwd = dir_.path();
    Child child(o);
    ASSERT_TRUE(child.start());

    // The middle of the 1280x800 screen lies inside the window's picture.
    int r = 0, g = 0, b = 0;
    bool shown = false;
    const bool moving = std::string(c.picture) == "moving";
    std::set<std::array<int, 3>> seen;  // moving: distinct lit colours in the middle
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    while (!shown && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!screen_pixel(640, 400, r, g, b)) continue;
        if (moving) {
            // Pictures that keep coming: the noise and motion change the
            // middle pixel from picture to picture; black is no picture.
            if (r + g + b > 60) seen.insert({r, g, b});
            shown = seen.size() >= 5;
        } else {
            shown = std::abs(r - 230) <= 16 && std::abs(g - 120) <= 16 && std::abs(b - 20) <= 16;
        }
    }
    if (c.stop_stream && shown) {
        // No more pictures: the watchdog ends the session ten seconds later with exit code 5.
        video.stop();
        const ChildResult result = child.wait(60000);
        ASSERT_TRUE(result.exited) << result.out;
        EXPECT_EQ(result.exit_code, 5) << result.out;
        EXPECT_EQ(result.status_lines(), (std::vector<std::string>{R"(@tw {"event":"connecting"})",
                                                                   R"(@tw {"event":"streaming"})",
                                                                   R"(@tw {"event":"ended","code":5})"}))
            << result.out;
        EXPECT_NE(read_file(dir_.path() + "/launcher.log").find("Launcher: watchdog - no displayed frame for 10.0 s"),
                  std::string::npos);
        return;
    }
    // The status line follows the first pictures by up to a statistics period.
    if (shown) wait_for_output(child, R"(@tw {"event":"streaming"})");
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    const ChildResult result = child.wait(60000);
    ASSERT_TRUE(shown) << "screen centre " << r << "," << g << "," << b << "; sent " << video.frames_sent()
                       << " frames\n"
                       << result.out << "\n"
                       << read_file(dir_.path() + "/launcher.log").substr(0, 20000);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.status_lines(), (std::vector<std::string>{R"(@tw {"event":"connecting"})",
                                                               R"(@tw {"event":"streaming"})",
                                                               R"(@tw {"event":"ended","code":0})"}))
        << result.out;
    video.stop();
}

INSTANTIATE_TEST_SUITE_P(Codecs, SessionVideoE2E,
                         ::testing::Values(VideoCase{"H264", "h264", "0"}, VideoCase{"HEVCWithLoss", "hevc", "2"},
                                           // Coded as 1920x1088: the eight extra rows are never shown.
                                           VideoCase{"H264At1080p", "h264", "0", "1920", "1080"},
                                           VideoCase{"StoppedStreamEndsThroughTheWatchdog", "h264", "0", "640", "360",
                                                     true},
                                           // Keyframes of a couple of hundred datagrams through a lossy link.
                                           VideoCase{"MovingPictureThroughLoss", "h264", "2", "1280", "720", false,
                                                     "moving", "8000"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::e2e
