// The real engine plays the agent's sound: a --stream session under Xvfb
// against the agent simulator's video and audio endpoints; the audio endpoint
// streams a tone (directly, or in parity blocks through a lossy link), and
// SDL's disk driver, which plays at real-time pace into a file, holds the
// tone at the frequency and level it was sent. Without any audio device the
// session still streams and the engine log says so once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "child_process.h"
#include "engine_rig.h"
#include "sim/agent/agent_audio.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/agent_video.h"
#include "sim/agent/tone_analysis.h"
#include "sim/service/control_bridge.h"
#include "sim/service/service_sim.h"
#include "tests/support/free_port.h"
#include "tests/support/need.h"

namespace tw::e2e {
namespace {

using sim::Answer;

const std::string kEngine = TW_ENGINE_PATH;
constexpr const char* kSessionId = "sess-audio-1";

using tw::test::free_udp_port;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

struct AudioCase {
    const char* name;
    bool parity;
    const char* loss;
    const char* audio_driver;  // SDL_AUDIODRIVER of the engine
    friend void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }
};

class SessionAudioE2E : public ::testing::TestWithParam<AudioCase> {
protected:
    void SetUp() override {
        TW_NEED(!env_or_empty("DISPLAY").empty(), "an X display (Xvfb, through xvfb-run)");
        TW_NEED(sim::VideoSource::encoder_available(sim::VideoCodec::h264), "an H.264 encoder (FFmpeg's libx264)");
        ASSERT_TRUE(service_.start());
    }

    TempDir dir_;
    sim::ServiceSim service_;
    sim::ControlBridge bridge_{service_};
};

TEST_P(SessionAudioE2E, TheEnginePlaysTheAgentsTone) {
    const AudioCase c = GetParam();
    const bool device = std::string(c.audio_driver) == "disk";
    sim::AgentControl agent{sim::AgentControlOptions{}};
    ASSERT_TRUE(agent.start());
    bridge_.add_session(kSessionId, "127.0.0.1", agent.port());

    if (c.parity) TW_NEED(fec::fountain_built_in(), "the Wirehair library (configure with TW_WIREHAIR_SOURCE)");
    std::string error;
    sim::OptionTable table;
    sim::AgentVideoOptions video_options;
    sim::add_video_options(table, video_options);
    sim::AgentAudioOptions audio_options;
    sim::add_audio_options(table, audio_options);
    std::vector<std::string> args{"tw-sim-agent",   "--video-picture", "solid:40,200,90", "--video-size",
                                  "320x180",        "--video-fps",     "30",              "--audio-tone",
                                  "1000,1500",      "--audio-level",   "50",              "--audio-packets",
                                  "200",            "--audio-loss",    c.loss,            "--audio-seed",
                                  "5"};
    if (c.parity) args.push_back("--audio-parity");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ASSERT_TRUE(table.parse(static_cast<int>(argv.size()), argv.data(), error)) << error;
    sim::AgentVideo video;
    ASSERT_TRUE(video.start(video_options, agent.options().video_key, error)) << error;
    service_.set_answer(sim::kIceCandidateGet,
                        Answer::json(200, loopback_candidates(video.port())));

    // The engine's audio socket probes the agent's audio port, its video port + 5.
    sim::AgentAudio audio;
    std::uint16_t video_port = 0;
    for (int attempt = 0; attempt < 10 && video_port == 0; ++attempt) {
        const std::uint16_t v = free_udp_port();
        if (v == 0 || v > 65530) continue;
        audio_options.port = static_cast<std::uint16_t>(v + 5);
        if (audio.start(audio_options, agent.options().audio_key)) video_port = v;
    }
    ASSERT_NE(video_port, 0) << "no free pair of ports for the audio endpoint";

    ChildOptions o;
    o.args = stream_args(kEngine, agent.port(), kSessionId, service_.host_text(),
                         {"--width", "320", "--height", "180", "--fps", "30", "--video", std::to_string(video_port),
                          "--audio", std::to_string(free_udp_port())});
    if (c.parity) o.args.push_back("--audio-parity");
    const std::string played = dir_.path() + "/played.raw";
    o.env = engine_environment(dir_.path(), "stok-audio", "atok-audio");
    o.env["SDL_AUDIODRIVER"] = c.audio_driver;
    o.env["SDL_DISKAUDIOFILE"] = played;
    o.cwd = dir_.path();
    Child child(o);
    ASSERT_TRUE(child.start());

    // 2 s of tone once the engine's audio socket has probed the agent; then
    // a moment for the device to play out what is queued. Without a device
    // there is no audio socket: the session runs on the picture alone.
    bool sent = false;
    if (device) {
        sent = audio.wait_sent(std::chrono::seconds(40));
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (video.frames_sent() < 60 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sent = video.frames_sent() >= 60;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The status line follows the first pictures by up to a statistics period.
    if (sent) wait_for_output(child, R"(@tw {"event":"streaming"})");
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    const ChildResult result = child.wait(60000);
    const std::string log = read_file(dir_.path() + "/launcher.log");
    ASSERT_TRUE(sent) << "the engine's media sockets never probed the agent\n" << result.out << "\n" << log.substr(0, 20000);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.status_lines(), (std::vector<std::string>{R"(@tw {"event":"connecting"})",
                                                               R"(@tw {"event":"streaming"})",
                                                               R"(@tw {"event":"ended","code":0})"}))
        << result.out;
    audio.stop();
    video.stop();

    if (!device) {
        EXPECT_EQ(count_of(log, "Launcher: audio pipeline failed (continuing without audio)"), 1u) << log.substr(0, 20000);
        EXPECT_EQ(count_of(log, "WasapiPlayer: failed to get audio device"), 1u);
        EXPECT_EQ(count_of(log, "Launcher: audio pipeline started"), 0u);
        return;
    }
    EXPECT_EQ(count_of(log, "Launcher: audio pipeline started"), 1u) << log.substr(0, 20000);
    EXPECT_EQ(count_of(log, c.parity ? "Launcher: P6 audio parity enabled" : "Launcher: P6 audio parity off"), 1u);
    if (c.parity) {
        EXPECT_EQ(count_of(log, "Launcher: P6 audio parity — repairs="), 1u);
        // The agent simulator encodes its repair blocks with the Wirehair library the engine
        // decodes with: lost packets are rebuilt from them, and no warn line says repair is off.
        const auto at = log.find("recovered=");
        ASSERT_NE(at, std::string::npos);
        if (std::string(c.loss) != "0") {
            EXPECT_GT(std::stoul(log.substr(at + 10)), 0u) << log.substr(at, 80);
        }
        EXPECT_EQ(count_of(log, "wirehair_init failed"), 0u);
    }

    const std::string bytes = read_file(played);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    const auto left = sim::channel_of(samples, 0, 2);
    const auto right = sim::channel_of(samples, 1, 2);
    const std::size_t onset = sim::first_above(left, 0.05f);
    ASSERT_LT(onset, left.size()) << "nothing audible was played";
    // 1.2 s of the 2 s sent, after the codec's and the player's start.
    const auto l = sim::slice(left, onset + 2400, onset + 2400 + 57600);
    const auto r = sim::slice(right, onset + 2400, onset + 2400 + 57600);
    ASSERT_EQ(l.size(), 57600u) << "less than 1.2 s of the tone was played";
    EXPECT_NEAR(sim::steady_frequency(l, 48000, 100, 6000, 5), 1000.0, 5.0);
    EXPECT_NEAR(sim::steady_frequency(r, 48000, 100, 6000, 5), 1500.0, 5.0);
    std::vector<double> levels;
    for (std::size_t at = 0; at + 480 <= l.size(); at += 480) levels.push_back(sim::rms(sim::slice(l, at, at + 480)));
    std::sort(levels.begin(), levels.end());
    EXPECT_NEAR(levels[levels.size() / 2], 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_LE(levels.back(), 0.5 / std::sqrt(2.0) * 1.2) << "louder than sent";
}

// A UDP port this test holds for as long as it lives, bound like the engine's
// media sockets (any address), so the engine cannot bind it.
class HeldUdpPort {
public:
    HeldUdpPort() {
        for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
            const std::uint16_t p = free_udp_port();
            if (p == 0) continue;
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_ANY);
            sa.sin_port = htons(p);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                fd_ = fd;
                port_ = p;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ~HeldUdpPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldUdpPort(const HeldUdpPort&) = delete;
    HeldUdpPort& operator=(const HeldUdpPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A media port another program holds: without its video socket the connect
// fails at once with its ended line and exit code (never the watchdog ten
// seconds later); without its audio socket the session streams without sound.
TEST_F(SessionAudioE2E, HeldMediaPorts) {
    for (const bool video_held : {true, false}) {
        SCOPED_TRACE(video_held ? "video port held" : "audio port held");
        // A session of its own each time: an ended session is not started again.
        const std::string session_id = std::string(kSessionId) + (video_held ? "-v" : "-a");
        sim::AgentControl agent{sim::AgentControlOptions{}};
        ASSERT_TRUE(agent.start());
        bridge_.add_session(session_id, "127.0.0.1", agent.port());
        std::string error;
        sim::OptionTable table;
        sim::AgentVideoOptions video_options;
        sim::add_video_options(table, video_options);
        const char* argv[] = {"tw-sim-agent", "--video-picture", "solid:40,200,90", "--video-size", "320x180",
                              "--video-fps", "30"};
        ASSERT_TRUE(table.parse(static_cast<int>(std::size(argv)), const_cast<char**>(argv), error)) << error;
        sim::AgentVideo video;
        ASSERT_TRUE(video.start(video_options, agent.options().video_key, error)) << error;
        service_.set_answer(sim::kIceCandidateGet,
                            Answer::json(200, loopback_candidates(video.port())));
        HeldUdpPort held;
        ASSERT_NE(held.port(), 0) << "no port to hold";
        const std::uint16_t other = free_udp_port();
        const std::uint16_t video_port = video_held ? held.port() : other;
        const std::uint16_t audio_port = video_held ? other : held.port();

        const std::string log_dir = dir_.path() + (video_held ? "/video" : "/audio");
        ASSERT_EQ(::mkdir(log_dir.c_str(), 0700), 0);
        ChildOptions o;
        o.args = stream_args(kEngine, agent.port(), session_id, service_.host_text(),
                             {"--width", "320", "--height", "180", "--fps", "30", "--video", std::to_string(video_port),
                              "--audio", std::to_string(audio_port)});
        o.env = engine_environment(log_dir, "stok-audio", "atok-audio");
        o.env["SDL_AUDIODRIVER"] = "disk";
        o.env["SDL_DISKAUDIOFILE"] = log_dir + "/played.raw";
        o.cwd = log_dir;
        Child child(o);
        ASSERT_TRUE(child.start());

        if (video_held) {
            const ChildResult result = child.wait(60000);
            const std::string log = read_file(log_dir + "/launcher.log");
            ASSERT_TRUE(result.exited) << result.out;
            EXPECT_EQ(result.exit_code, 1) << result.out;
            EXPECT_EQ(result.status_lines(),
                      (std::vector<std::string>{R"(@tw {"event":"connecting"})",
                                                R"(@tw {"event":"ended","code":1,"reason":"unknown"})"}))
                << result.out;
            EXPECT_EQ(count_of(log, "Launcher: video UDP receiver could not open port " + std::to_string(video_port)),
                      1u)
                << log.substr(0, 20000);
            EXPECT_EQ(count_of(log, "Launcher: video pipeline failed to start"), 1u);
            EXPECT_EQ(count_of(log, "watchdog"), 0u);
            EXPECT_EQ(video.frames_sent(), 0u) << "the engine's video socket probed the agent";
        } else {
            // The picture comes: the agent streams once the engine's video socket probed it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
            while (video.frames_sent() < 30 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            const bool streamed = video.frames_sent() >= 30;
            ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
            const ChildResult result = child.wait(60000);
            const std::string log = read_file(log_dir + "/launcher.log");
            ASSERT_TRUE(streamed) << result.out << "\n" << log.substr(0, 20000);
            ASSERT_TRUE(result.exited) << result.out;
            EXPECT_EQ(result.exit_code, 0) << result.out;
            EXPECT_EQ(result.status_lines().front(), R"(@tw {"event":"connecting"})") << result.out;
            EXPECT_EQ(result.status_lines().back(), R"(@tw {"event":"ended","code":0})") << result.out;
            EXPECT_EQ(count_of(log, "Launcher: audio pipeline failed (continuing without audio)"), 1u)
                << log.substr(0, 20000);
            EXPECT_EQ(count_of(log, "Launcher: audio pipeline started"), 0u);
        }
        video.stop();
        agent.stop();
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, SessionAudioE2E,
                         ::testing::Values(AudioCase{"Direct", false, "0", "disk"},
                                           AudioCase{"ParityWithLoss", true, "4", "disk"},
                                           AudioCase{"NoAudioDevice", false, "0", "no-such-driver"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::e2e
