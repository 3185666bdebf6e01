// The real engine with the direct control link: the agent grants it, the
// control connection runs through the local relay and the service, and once
// the media path answers, the engine's pings and requests travel as sealed
// datagrams to the agent simulator's video endpoint; the agent's pongs come
// back the same way. The session ends on SIGTERM with the link's summary line.
// The agent simulator program does the same with its --control-link option,
// the control connection going straight to it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "child_process.h"
#include "engine_rig.h"
#include "program.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/agent_video.h"
#include "sim/agent/control_link_peer.h"
#include "sim/service/control_bridge.h"
#include "sim/service/service_sim.h"
#include "tests/support/free_port.h"

namespace tw::e2e {
namespace {

using sim::Answer;

const std::string kEngine = TW_ENGINE_PATH;
constexpr const char* kSessionId = "sess-link-1";
constexpr std::uint32_t kEpoch = 0xc0ffee;

TEST(SessionControlLinkE2E, ControlLinesTakeTheMediaPath) {
    if (env_or_empty("DISPLAY").empty()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    TempDir dir;
    sim::ServiceSim service;
    sim::ControlBridge bridge{service};
    ASSERT_TRUE(service.start());

    sim::AgentControlOptions agent_options;
    agent_options.caps = 8;
    agent_options.ctl_epoch = kEpoch;
    agent_options.input_key.assign(32, 0);
    for (std::size_t i = 0; i < 32; ++i) agent_options.input_key[i] = static_cast<std::uint8_t>(0x51 + i);
    sim::ControlLinkPeer link(agent_options.input_key, kEpoch);
    sim::AgentControl agent{agent_options};
    agent.set_line_observer([&link](const sim::ReceivedLine& line) { link.on_control_line(line.text); });
    ASSERT_TRUE(agent.start());
    bridge.add_session(kSessionId, "127.0.0.1", agent.port());

    sim::OptionTable table;
    sim::AgentVideoOptions options;
    sim::add_video_options(table, options);
    const char* argv[] = {"tw-sim-agent", "--video-picture", "solid:20,200,90", "--video-codec", "h264",
                          "--video-size", "320x180", "--video-fps", "30"};
    std::string error;
    ASSERT_TRUE(table.parse(static_cast<int>(std::size(argv)), const_cast<char**>(argv), error)) << error;
    if (!sim::VideoSource::encoder_available(options.spec.codec)) GTEST_SKIP() << "no H.264 encoder";
    sim::AgentVideo video;
    video.peer().set_control_handler([&link](const std::uint8_t* d, std::size_t n) { return link.on_datagram(d, n); });
    link.set_sender([&video](const std::vector<std::uint8_t>& d) {
        std::string address;
        std::uint16_t port = 0;
        return video.peer().client(address, port) && video.peer().send_to(address, port, d);
    });
    ASSERT_TRUE(video.start(options, agent.options().video_key, error)) << error;
    service.set_answer(sim::kIceCandidateGet,
                       Answer::json(200, loopback_candidates(video.port())));

    ChildOptions o;
    o.args = stream_args(kEngine, agent.port(), kSessionId, service.host_text(),
                         {"--width", "320", "--height", "180", "--fps", "30", "--no-audio",
                          // Below the ephemeral range: the default (the agent's port - 3) may be another test's.
                          "--video", std::to_string(test::free_udp_port())});
    o.env = engine_environment(dir.path(), "stok-link", "atok-link");
    o.cwd = dir.path();
    Child child(o);
    ASSERT_TRUE(child.start());

    // Pings as newest-only datagrams, answered over the link.
    const bool pings = link.wait_until(
        [&] {
            int n = 0;
            for (const auto& m : link.newest_only()) n += m.payload.find("\"type\":\"ping\"") != std::string::npos;
            return n >= 3;
        },
        40000);
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    const ChildResult result = child.wait(60000);
    const std::string log = read_file(dir.path() + "/launcher.log");
    ASSERT_TRUE(pings) << "no pings over the link\n" << result.out << "\n" << log.substr(0, 20000);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(log.find("Launcher: direct control granted (epoch 00c0ffee)"), std::string::npos);
    EXPECT_NE(log.find("Launcher: direct control link started - control messages take the media path"),
              std::string::npos);
    EXPECT_NE(log.find("Control: direct link probing -> up ("), std::string::npos);
    EXPECT_NE(log.find("Launcher: direct control link stopped (up; udp "), std::string::npos) << log.substr(0, 20000);
    // Whatever carried a number reached the agent once, in order.
    std::uint32_t expected = 1;
    for (const auto& d : link.delivered()) {
        if (d.cseq == 0) continue;
        EXPECT_EQ(d.cseq, expected) << d.text;
        expected = d.cseq + 1;
    }
    // The session's own end still went over the control connection.
    EXPECT_FALSE(agent.lines_of_type("end_session").empty());
    link.close();
    video.stop();
}

TEST(SessionControlLinkE2E, TheAgentProgramsLinkCarriesTheControlMessages) {
    ASSERT_FALSE(env_or_empty("DISPLAY").empty()) << "run under xvfb-run";
    TempDir dir;
    // The agent's video endpoint is where the engine's port set puts it, four above the engine's video port.
    const std::uint16_t video = test::free_udp_port_with(4);
    ASSERT_NE(video, 0) << "no free pair of UDP ports";
    Program agent(TW_SIM_AGENT_PROGRAM,
                  {"--video-picture", "solid:20,200,90", "--video-size", "320x180", "--video-fps", "30",
                   "--video-media-port", std::to_string(video + 4), "--control-link", std::to_string(kEpoch)},
                  {});
    const std::string control_port = agent.value_of("control_port");
    ASSERT_FALSE(control_port.empty()) << "the agent program did not start (no H.264 encoder?)";

    ChildOptions o;
    o.args = {kEngine,   "--host",  "127.0.0.1", "--port",   control_port,
              "--token", "stok-link", "--video", std::to_string(video), "--no-audio",
              "--width", "320",      "--height", "180",       "--fps",    "30"};
    o.env = engine_environment(dir.path(), "stok-link", "atok-link");
    o.cwd = dir.path();
    Child child(o);
    ASSERT_TRUE(child.start());
    const std::string log_path = dir.path() + "/launcher.log";
    // Once the link is up, some pings travel as datagrams and are answered over it.
    const bool up = eventually([&] { return read_file(log_path).find("Control: direct link probing -> up (") !=
                                            std::string::npos; },
                               std::chrono::seconds(40));
    if (up) std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    const ChildResult result = child.wait(60000);
    EXPECT_EQ(agent.stop(std::chrono::seconds(10)), 0);
    const std::string log = read_file(log_path);
    ASSERT_TRUE(up) << "the link never came up\n" << result.out << "\n" << log.substr(0, 20000);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(log.find("Launcher: direct control granted (epoch 00c0ffee)"), std::string::npos);
    EXPECT_NE(log.find("Launcher: direct control link stopped (up; udp "), std::string::npos) << log.substr(0, 20000);
    // What the program counted: datagrams that opened under the link's keys, the pings among them, none refused.
    const auto figure = [&](const char* name) {
        const std::string v = agent.value_of(name);
        return v.empty() ? -1LL : std::stoll(v);
    };
    EXPECT_GT(figure("control_link_datagrams"), 0);
    EXPECT_GE(figure("control_link_newest_only"), 3);
    EXPECT_EQ(figure("control_link_refused"), 0);
}

}  // namespace
}  // namespace tw::e2e
