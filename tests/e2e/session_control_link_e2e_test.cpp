// The real engine with the direct control link: the agent grants it, the
// control connection runs through the local relay and the service, and once
// the media path answers, the engine's pings and requests travel as sealed
// datagrams to the agent simulator's video endpoint; the agent's pongs come
// back the same way. The session ends on SIGTERM with the link's summary line.
// An agent whose key labels differ never gets the link up: control stays on
// the control connection and the session streams all the same.
// The agent simulator program does the same with its --control-link option,
// the control connection going straight to it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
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
#include "tests/support/need.h"

namespace tw::e2e {
namespace {

using sim::Answer;

const std::string kEngine = TW_ENGINE_PATH;
constexpr const char* kSessionId = "sess-link-1";
constexpr std::uint32_t kEpoch = 0xc0ffee;

// The agent (control connection, video endpoint, the link's agent side with
// `labels`) and the engine child streaming from it.
class LinkSession : public ::testing::Test {
protected:
    void start(const sim::LinkLabels& labels) {
        ASSERT_TRUE(service_.start());
        sim::AgentControlOptions agent_options;
        agent_options.caps = 8;
        agent_options.ctl_epoch = kEpoch;
        agent_options.input_key.assign(32, 0);
        for (std::size_t i = 0; i < 32; ++i) agent_options.input_key[i] = static_cast<std::uint8_t>(0x51 + i);
        link_ = std::make_unique<sim::ControlLinkPeer>(agent_options.input_key, kEpoch, labels);
        agent_ = std::make_unique<sim::AgentControl>(agent_options);
        sim::ControlLinkPeer* link = link_.get();
        agent_->set_line_observer([link](const sim::ReceivedLine& line) { link->on_control_line(line.text); });
        ASSERT_TRUE(agent_->start());
        bridge_.add_session(kSessionId, "127.0.0.1", agent_->port());

        sim::OptionTable table;
        sim::AgentVideoOptions options;
        sim::add_video_options(table, options);
        const char* argv[] = {"tw-sim-agent", "--video-picture", "solid:20,200,90", "--video-codec", "h264",
                              "--video-size", "320x180", "--video-fps", "30"};
        std::string error;
        ASSERT_TRUE(table.parse(static_cast<int>(std::size(argv)), const_cast<char**>(argv), error)) << error;
        TW_NEED(sim::VideoSource::encoder_available(options.spec.codec), "an H.264 encoder (FFmpeg's libx264)");
        sim::AgentVideo* video = &video_;
        video_.peer().set_control_handler(
            [link](const std::uint8_t* d, std::size_t n) { return link->on_datagram(d, n); });
        link_->set_sender([video](const std::vector<std::uint8_t>& d) {
            std::string address;
            std::uint16_t port = 0;
            return video->peer().client(address, port) && video->peer().send_to(address, port, d);
        });
        ASSERT_TRUE(video_.start(options, agent_->options().video_key, error)) << error;
        service_.set_answer(sim::kIceCandidateGet, Answer::json(200, loopback_candidates(video_.port())));

        ChildOptions o;
        o.args = stream_args(kEngine, agent_->port(), kSessionId, service_.host_text(),
                             {"--width", "320", "--height", "180", "--fps", "30", "--no-audio",
                              // Below the ephemeral range: the default (the agent's port - 3) may be another test's.
                              "--video", std::to_string(test::free_udp_port())});
        o.env = engine_environment(dir_.path(), "stok-link", "atok-link");
        o.cwd = dir_.path();
        child_ = std::make_unique<Child>(o);
        ASSERT_TRUE(child_->start());
    }
    void TearDown() override {
        if (link_) link_->close();
        video_.stop();
    }
    // SIGTERM, then the engine's exit and its log.
    ChildResult stop() {
        EXPECT_EQ(kill(child_->pid(), SIGTERM), 0);
        ChildResult result = child_->wait(60000);
        log_ = read_file(dir_.path() + "/launcher.log");
        return result;
    }
    std::size_t pings_over_link() const {
        std::size_t n = 0;
        for (const auto& m : link_->newest_only()) n += m.payload.find("\"type\":\"ping\"") != std::string::npos;
        return n;
    }

    TempDir dir_;
    sim::ServiceSim service_;
    sim::ControlBridge bridge_{service_};
    std::unique_ptr<sim::ControlLinkPeer> link_;
    std::unique_ptr<sim::AgentControl> agent_;
    sim::AgentVideo video_;
    std::unique_ptr<Child> child_;
    std::string log_;
};

TEST_F(LinkSession, ControlLinesTakeTheMediaPath) {
    TW_NEED(!env_or_empty("DISPLAY").empty(), "an X display (Xvfb, through xvfb-run)");
    start({});
    if (IsSkipped() || HasFatalFailure()) return;

    // Pings as newest-only datagrams, answered over the link.
    const bool pings = link_->wait_until([&] { return pings_over_link() >= 3; }, 40000);
    const ChildResult result = stop();
    ASSERT_TRUE(pings) << "no pings over the link\n" << result.out << "\n" << log_.substr(0, 20000);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(log_.find("Launcher: direct control granted (epoch 00c0ffee)"), std::string::npos);
    EXPECT_NE(log_.find("Launcher: direct control link started - control messages take the media path"),
              std::string::npos);
    EXPECT_NE(log_.find("Control: direct link probing -> up ("), std::string::npos);
    EXPECT_NE(log_.find("Launcher: direct control link stopped (up; udp "), std::string::npos) << log_.substr(0, 20000);
    // Whatever carried a number reached the agent once, in order.
    std::uint32_t expected = 1;
    for (const auto& d : link_->delivered()) {
        if (d.cseq == 0) continue;
        EXPECT_EQ(d.cseq, expected) << d.text;
        expected = d.cseq + 1;
    }
    // The session's own end still went over the control connection.
    EXPECT_FALSE(agent_->lines_of_type("end_session").empty());
}

// An agent that derives the link keys with labels other than the engine's:
// neither side's datagrams open, the link never comes up, and the session
// streams with every control message on the control connection.
TEST_F(LinkSession, WithOtherKeyLabelsControlStaysOnTheControlConnection) {
    TW_NEED(!env_or_empty("DISPLAY").empty(), "an X display (Xvfb, through xvfb-run)");
    start({"AGNT ctl link to agent", "AGNT ctl link to engine"});
    if (IsSkipped() || HasFatalFailure()) return;

    // The statistics reporter's pings reach the agent as control lines, and
    // the engine's datagrams keep arriving without ever opening.
    const bool pings = agent_->wait_for_type("ping", 3, 40000);
    const bool refused = link_->wait_until([&] { return link_->refused() >= 3; }, 40000);
    const ChildResult result = stop();
    ASSERT_TRUE(pings) << "no pings over the control connection\n" << result.out << "\n" << log_.substr(0, 20000);
    EXPECT_TRUE(refused) << "the engine sent no link datagrams";
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.status_lines(), (std::vector<std::string>{R"(@tw {"event":"connecting"})",
                                                               R"(@tw {"event":"streaming"})",
                                                               R"(@tw {"event":"ended","code":0})"}))
        << result.out;
    EXPECT_NE(log_.find("Launcher: direct control link started - control messages take the media path"),
              std::string::npos);
    EXPECT_EQ(log_.find(" -> up ("), std::string::npos) << "the link came up";
    EXPECT_EQ(log_.find("Launcher: direct control link stopped (up;"), std::string::npos) << log_.substr(0, 20000);
    EXPECT_EQ(link_->datagrams_seen(), 0u);
    EXPECT_EQ(pings_over_link(), 0u);
    for (const auto& d : link_->delivered_of_type("ping")) EXPECT_EQ(d.path, "tcp") << d.text;
    EXPECT_FALSE(agent_->lines_of_type("end_session").empty());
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
