// A whole session of the real engine whose direct path is blocked: the agent
// simulator answers no direct probe, and video, sound and input travel
// through a TURN relay. Against our TURN server the agent holds an allocation
// of its own there (the relay peer the service publishes); against coturn the
// agent is a plain peer of the engine's allocation. xdotool types into the
// session window and the keys reach the agent from the relay's address.
// The agent simulator program holds its own allocation as a TURN client
// (--turn, --turn-only) and streams picture and sound through it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "engine_rig.h"
#include "program.h"
#include "sim/agent/agent_audio.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/agent_video.h"
#include "sim/agent/input_receiver.h"
#include "sim/agent/tone_analysis.h"
#include "sim/service/control_bridge.h"
#include "sim/service/service_sim.h"
#include "sim/stun/turn_sim.h"
#include "tests/support/coturn.h"
#include "tests/support/free_port.h"
#include "tests/support/need.h"
#include "connectivity/turn_client.h"
#include "x_screen_pixel.h"

namespace tw::e2e {
namespace {

using sim::Answer;

const std::string kEngine = TW_ENGINE_PATH;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Where the first audible sample of the left channel is in what SDL's disk driver wrote (its
// length in frames when nothing is audible yet).
std::size_t played_onset(const std::string& played) {
    const std::string bytes = read_file(played);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return sim::first_above(sim::channel_of(samples, 0, 2), 0.05f);
}

// The agent's tone (1000 Hz left, 1500 Hz right) in what SDL's disk driver wrote.
void expect_tone(const std::string& played) {
    const std::string bytes = read_file(played);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    const auto left = sim::channel_of(samples, 0, 2);
    const auto right = sim::channel_of(samples, 1, 2);
    const std::size_t onset = sim::first_above(left, 0.05f);
    ASSERT_LT(onset, left.size()) << "nothing audible was played";
    const auto l = sim::slice(left, onset + 2400, onset + 2400 + 48000);
    const auto rr = sim::slice(right, onset + 2400, onset + 2400 + 48000);
    ASSERT_EQ(l.size(), 48000u) << "less than a second of the tone was played";
    EXPECT_NEAR(sim::steady_frequency(l, 48000, 100, 6000, 5), 1000.0, 5.0);
    EXPECT_NEAR(sim::steady_frequency(rr, 48000, 100, 6000, 5), 1500.0, 5.0);
}

enum class Server { Ours, Coturn };

class SessionTurnE2E : public ::testing::TestWithParam<Server> {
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

TEST_P(SessionTurnE2E, PictureSoundAndInputThroughTheRelay) {
    const bool ours = GetParam() == Server::Ours;
    const std::string session_id = ours ? "sess-turn-ours" : "sess-turn-coturn";
    test::Coturn coturn;
    sim::TurnSim turn;
    std::string turn_port;
    std::string username = "player", password = "secret";
    if (ours) {
        ASSERT_TRUE(turn.start());
        turn_port = std::to_string(turn.port());
    } else {
        const std::string binary = test::find_turnserver();
        TW_NEED(!binary.empty(), "turnserver on PATH (coturn, the TURN server this case relays through)");
        ASSERT_TRUE(coturn.start(binary, "tw-e2e-secret"));
        ASSERT_TRUE(coturn.wait_ready()) << "coturn did not answer";
        turn_port = std::to_string(coturn.port());
        std::tie(username, password) = test::Coturn::credentials("tw-e2e-secret", "player");
    }

    sim::AgentControl agent{sim::AgentControlOptions{}};
    ASSERT_TRUE(agent.start());
    bridge_.add_session(session_id, "127.0.0.1", agent.port());
    std::string error;
    sim::OptionTable table;
    sim::AgentVideoOptions video_options;
    sim::add_video_options(table, video_options);
    sim::AgentAudioOptions audio_options;
    sim::add_audio_options(table, audio_options);
    // The direct path is blocked: the agent answers only probes that come through its relay.
    const char* argv[] = {"tw-sim-agent", "--video-picture", "solid:230,120,20", "--video-size", "640x360",
                          "--video-fps", "30", "--audio-tone", "1000,1500", "--audio-level", "50",
                          "--audio-packets", "300", "--video-probes-from", ours ? "127.0.0.2" : "0.0.0.0"};
    ASSERT_TRUE(table.parse(static_cast<int>(std::size(argv)), const_cast<char**>(argv), error)) << error;
    sim::AgentVideo video;
    ASSERT_TRUE(video.start(video_options, agent.options().video_key, error)) << error;
    sim::AgentAudio audio;
    ASSERT_TRUE(audio.start(audio_options, agent.options().audio_key));
    std::array<std::uint8_t, 32> input_key{};
    ASSERT_EQ(agent.options().input_key.size(), 32u);
    std::copy(agent.options().input_key.begin(), agent.options().input_key.end(), input_key.begin());
    sim::InputReceiver input(input_key);
    ASSERT_TRUE(input.start());
    audio.peer().accept_probes_only_from("0.0.0.0");

    nlohmann::json candidates = {{"candidates", {{{"ip", "127.0.0.1"}, {"port", video.port()}, {"kind", "srflx"}}}}};
    std::pair<std::uint16_t, std::uint16_t> owned{0, 0};
    if (ours) {
        // The agent's own allocation: probes go to its video endpoint, input to its input port.
        owned = turn.add_owned_allocation("127.0.0.1", video.port(), "127.0.0.2", 1, {"127.0.0.2"}, "127.0.0.1",
                                          input.port());
        candidates["candidates"].push_back({{"ip", "127.0.0.2"}, {"port", owned.first}, {"kind", "relay"}});
    }
    service_.set_answer(sim::kIceCandidateGet, Answer::json(200, candidates.dump()));
    service_.set_answer(sim::kIceConfig,
                        Answer::json(200, nlohmann::json{{"iceServers",
                                                          {{{"urls", {"stun:127.0.0.2:" + turn_port,
                                                                      "turn:127.0.0.2:" + turn_port + "?transport=udp"}},
                                                            {"username", username},
                                                            {"credential", password},
                                                            {"ttl", 3600}}}},
                                                         {"relay", {{"name", "Loopback relay"}, {"location", "Test"}}}}
                                              .dump()));
    // The service hands the engine's relayed address to the agent.
    std::mutex relayed_mutex;
    std::string relayed_ip;
    std::uint16_t relayed_port = 0;
    service_.on_request([&](const sim::LoggedRequest& r) {
        if (r.endpoint != sim::kIceCandidatePost) return;
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object()) return;
        std::lock_guard lock(relayed_mutex);
        relayed_ip = body.value("ip", "");
        relayed_port = body.value("port", 0);
        if (ours) {
            turn.set_owned_peer(owned.first, relayed_ip, relayed_port);
        } else {
            video.peer().set_client(relayed_ip, relayed_port);
        }
    });

    ChildOptions o;
    o.args = stream_args(kEngine, agent.port(), session_id, service_.host_text(),
                         {"--width", "640", "--height", "360", "--fps", "30", "--video",
                          std::to_string(test::free_udp_port()), "--audio", std::to_string(test::free_udp_port()),
                          "--input", std::to_string(input.port())});
    const std::string played = dir_.path() + "/played.raw";
    o.env = engine_environment(dir_.path(), "stok-turn", "atok-turn");
    // The played sound goes to a file, to be checked for the agent's tones.
    o.env["SDL_AUDIODRIVER"] = "disk";
    o.env["SDL_DISKAUDIOFILE"] = played;
    o.cwd = dir_.path();
    Child child(o);
    ASSERT_TRUE(child.start());
    struct ShowLog {
        std::string path;
        ~ShowLog() {
            if (::testing::Test::HasFailure())
                std::fprintf(stderr, "engine log:\n%s\n", read_file(path).substr(0, 30000).c_str());
        }
    } show_log{dir_.path() + "/launcher.log"};

    // The agent's media start once it knows where the engine's allocation is.
    ASSERT_TRUE(eventually(
        [&] {
            std::string address;
            std::uint16_t port = 0;
            return video.peer().client(address, port) && address == "127.0.0.2";
        },
        std::chrono::seconds(40)))
        << "the agent never learned the engine's relayed address";
    {
        std::lock_guard lock(relayed_mutex);
        if (ours) {
            audio.peer().set_client("127.0.0.2", owned.second);
        } else {
            audio.peer().set_client(relayed_ip, relayed_port);
        }
    }

    // The picture arrives through the relay.
    int r = 0, g = 0, b = 0;
    const bool shown = eventually(
        [&] {
            return screen_pixel(640, 400, r, g, b) && std::abs(r - 230) <= 16 && std::abs(g - 120) <= 16 &&
                   std::abs(b - 20) <= 16;
        },
        std::chrono::seconds(40));
    ASSERT_TRUE(shown) << "screen centre " << r << "," << g << "," << b;

    // Keys typed into the session window reach the agent from the relay's address.
    std::string window;
    ASSERT_TRUE(eventually([&] {
        window = xdotool("search --name \"Tarn Whistle\"");
        return !window.empty();
    }, std::chrono::seconds(10)));
    window = window.substr(0, window.find('\n'));
    const auto relayed_keys = [&] {
        std::size_t n = 0;
        for (const auto& e : input.events())
            n += e.type == 3 && e.virtual_key == 0x41 && e.from_address == "127.0.0.2";
        return n;
    };
    ASSERT_TRUE(eventually(
        [&] {
            xdotool("windowactivate --sync " + window);
            xdotool("key --window " + window + " a");
            return relayed_keys() >= 1;
        },
        std::chrono::seconds(20)))
        << "no key arrived through the relay";
    EXPECT_EQ(input.rejected(), 0u);

    // Another allocation on our TURN server sends the engine a forged media
    // datagram: the server lets it through (the engine's permission is for the
    // server's address, where the agent's allocation lives), but the session
    // does not take it for the agent's, so it never reaches the video path.
    std::string forged_from;
    tw::TurnClient attacker;
    if (ours) {
        tw::TurnClient::Config c;
        c.host = "127.0.0.2";
        c.port = turn.port();
        c.username = "player";
        c.password = "secret";
        c.timeout_ms = 100;
        std::string turn_error;
        ASSERT_TRUE(attacker.allocate(c, turn_error)) << turn_error;
        // A well-formed header (video, one packet of a new frame) over bytes no key sealed.
        std::vector<std::uint8_t> forged(300, 0x5A);
        const std::uint8_t header[14] = {1, 0, 0, 0, 0x40, 0x42, 0x0F, 0, 0, 0, 1, 0, 0, 0};
        std::copy(std::begin(header), std::end(header), forged.begin());
        std::lock_guard lock(relayed_mutex);
        ASSERT_TRUE(attacker.send(relayed_ip, relayed_port, forged.data(), forged.size()));
        forged_from = attacker.relayed_address();
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& rec : turn.records())
                    if (rec.direction == sim::TurnDirection::FromPeer && rec.peer == forged_from) return true;
                return false;
            },
            std::chrono::seconds(10)))
            << "the forged datagram never reached the engine's allocation";
    }

    ASSERT_TRUE(audio.wait_sent(std::chrono::seconds(40)));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    const ChildResult result = child.wait(60000);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.status_lines(), (std::vector<std::string>{R"(@tw {"event":"connecting"})",
                                                               R"(@tw {"event":"streaming"})",
                                                               R"(@tw {"event":"ended","code":0})"}));
    audio.stop();
    video.stop();
    input.stop();

    const std::string log = read_file(dir_.path() + "/launcher.log");
    EXPECT_EQ(count_of(log, "Launcher: TURN relay set up as the fallback (the direct path did not answer)"), 1u);
    EXPECT_EQ(count_of(log, "TURN: first relayed media from "), 1u);
    // The statistics name the relay and its label.
    EXPECT_EQ(count_of(log, "Launcher: TURN summary - relay=127.0.0.2:"), 1u);
    EXPECT_EQ(count_of(log, "(Loopback relay / Test)"), 1u);
    if (ours) {
        EXPECT_EQ(count_of(log, "TURN: agent published its allocation at 127.0.0.2:" + std::to_string(owned.first)), 1u);
        EXPECT_EQ(count_of(log, "decryption failed"), 0u) << "the forged datagram reached the video path";
        EXPECT_EQ(count_of(log, "TURN: peer is " + forged_from), 0u);
    }

    // The tone, played through SDL's disk driver.
    expect_tone(played);
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionTurnE2E, ::testing::Values(Server::Ours, Server::Coturn),
                         [](const auto& info) { return info.param == Server::Ours ? "OurTurnServer" : "Coturn"; });

// The agent program's own allocation on our TURN server and on coturn (its
// TURN client against a real server too); the engine's allocation lives there as well.
class SessionTurnProgramE2E : public ::testing::TestWithParam<Server> {};

TEST_P(SessionTurnProgramE2E, PictureAndSoundThroughTheAgentProgramsOwnAllocation) {
    ASSERT_FALSE(env_or_empty("DISPLAY").empty()) << "run under xvfb-run";
    const bool ours = GetParam() == Server::Ours;
    TempDir dir;
    sim::ServiceSim service;
    sim::ControlBridge bridge{service};
    ASSERT_TRUE(service.start());
    sim::TurnSim turn;
    test::Coturn coturn;
    std::uint16_t turn_port_number = 0;
    std::string username = "player", password = "secret";
    if (ours) {
        ASSERT_TRUE(turn.start());
        turn_port_number = turn.port();
    } else {
        const std::string binary = test::find_turnserver();
        TW_NEED(!binary.empty(), "turnserver on PATH (coturn, the TURN server the agent program allocates on)");
        ASSERT_TRUE(coturn.start(binary, "tw-e2e-secret"));
        ASSERT_TRUE(coturn.wait_ready()) << "coturn did not answer";
        turn_port_number = coturn.port();
        std::tie(username, password) = test::Coturn::credentials("tw-e2e-secret", "player");
    }
    const std::string server = "127.0.0.2:" + std::to_string(turn_port_number);
    const std::string session_id = ours ? "sess-turn-program" : "sess-turn-program-coturn";

    Program agent(TW_SIM_AGENT_PROGRAM,
                  {"--video-picture", "solid:230,120,20", "--video-size", "640x360", "--video-fps", "30",
                   "--audio-tone", "1000,1500", "--audio-level", "50", "--audio-packets", "300", "--turn", server,
                   "--turn-user", username, "--turn-password", password, "--turn-only"},
                  {});
    const std::string control_port = agent.value_of("control_port");
    ASSERT_FALSE(control_port.empty()) << "the agent program did not start";
    const std::string video_port = agent.value_of("video_port");
    const std::string relayed = agent.value_of("turn_relayed");
    const auto colon = relayed.rfind(':');
    ASSERT_NE(colon, std::string::npos) << "no relayed address from the agent: '" << relayed << "'";
    EXPECT_EQ(relayed.substr(0, colon), "127.0.0.2");
    bridge.add_session(session_id, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(control_port)));

    // The service publishes the agent's direct endpoint (blocked) and its allocation.
    const nlohmann::json candidates = {
        {"candidates",
         {{{"ip", "127.0.0.1"}, {"port", std::stoi(video_port)}, {"kind", "srflx"}},
          {{"ip", relayed.substr(0, colon)}, {"port", std::stoi(relayed.substr(colon + 1))}, {"kind", "relay"}}}}};
    service.set_answer(sim::kIceCandidateGet, Answer::json(200, candidates.dump()));
    const std::string turn_port = std::to_string(turn_port_number);
    service.set_answer(sim::kIceConfig,
                       Answer::json(200, nlohmann::json{{"iceServers",
                                                         {{{"urls", {"stun:127.0.0.2:" + turn_port,
                                                                     "turn:127.0.0.2:" + turn_port + "?transport=udp"}},
                                                           {"username", username},
                                                           {"credential", password},
                                                           {"ttl", 3600}}}}}
                                             .dump()));

    ChildOptions o;
    o.args = stream_args(kEngine, static_cast<std::uint16_t>(std::stoi(control_port)), session_id, service.host_text(),
                         {"--width", "640", "--height", "360", "--fps", "30", "--video",
                          std::to_string(test::free_udp_port()), "--audio", std::to_string(test::free_udp_port())});
    const std::string played = dir.path() + "/played.raw";
    o.env = engine_environment(dir.path(), "stok-turn", "atok-turn");
    o.env["SDL_AUDIODRIVER"] = "disk";
    o.env["SDL_DISKAUDIOFILE"] = played;
    o.cwd = dir.path();
    Child child(o);
    ASSERT_TRUE(child.start());
    struct ShowLog {
        std::string path;
        ~ShowLog() {
            if (::testing::Test::HasFailure())
                std::fprintf(stderr, "engine log:\n%s\n", read_file(path).substr(0, 30000).c_str());
        }
    } show_log{dir.path() + "/launcher.log"};

    int r = 0, g = 0, b = 0;
    const bool shown = eventually(
        [&] {
            return screen_pixel(640, 400, r, g, b) && std::abs(r - 230) <= 16 && std::abs(g - 120) <= 16 &&
                   std::abs(b - 20) <= 16;
        },
        std::chrono::seconds(40));
    ASSERT_TRUE(shown) << "screen centre " << r << "," << g << "," << b;
    // More than a second of the tone has played (SDL's disk driver takes it at real-time pace).
    EXPECT_TRUE(eventually(
        [&] {
            const std::size_t frames = read_file(played).size() / (2 * sizeof(float));
            return frames > 48000 + 4800 && frames - 48000 - 4800 > played_onset(played);
        },
        std::chrono::seconds(30)))
        << "less than a second of the tone was played";
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    const ChildResult result = child.wait(60000);
    EXPECT_EQ(agent.stop(std::chrono::seconds(10)), 0);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exit_code, 0);

    const std::string log = read_file(dir.path() + "/launcher.log");
    EXPECT_EQ(count_of(log, "Launcher: TURN relay set up as the fallback (the direct path did not answer)"), 1u);
    EXPECT_EQ(count_of(log, "TURN: agent published its allocation at " + relayed), 1u);
    EXPECT_EQ(count_of(log, "TURN: first relayed media from " + relayed), 1u);
    // Every datagram the agent sent went through the relay: none came directly.
    EXPECT_EQ(count_of(log, "video packets direct=0 relay="), 1u);
    // The program's own count: media out through its allocation, the engine's probes in.
    const std::string to_peer = agent.value_of("turn_datagrams_to_peer");
    const std::string from_peer = agent.value_of("turn_datagrams_from_peer");
    EXPECT_GT(to_peer.empty() ? 0 : std::stoll(to_peer), 100) << "datagrams sent through the allocation";
    EXPECT_GT(from_peer.empty() ? 0 : std::stoll(from_peer), 0) << "datagrams received through the allocation";
    expect_tone(played);
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionTurnProgramE2E, ::testing::Values(Server::Ours, Server::Coturn),
                         [](const auto& info) { return info.param == Server::Ours ? "OurTurnServer" : "Coturn"; });

}  // namespace
}  // namespace tw::e2e
