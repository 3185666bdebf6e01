// A session in this process whose direct path is blocked: the TURN worker
// allocates on our TURN server, where the agent holds an allocation of its
// own; the agent's sealed video comes through the relay and is decoded, input
// goes back through it, and a datagram from another allocation on the same
// server that no session key sealed neither reaches the video path nor moves
// the relayed-media time.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "connectivity/turn_client.h"
#include "session/launcher.h"
#include "session/launcher_input.h"
#include "session/launcher_turn.h"
#include "session/launcher_video.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/media_fec.h"
#include "sim/agent/media_peer.h"
#include "sim/agent/video_source.h"
#include "sim/stun/turn_sim.h"
#include "testing/gl_test_env.h"
#include "testing/launcher_test_support.h"
#include "testing/log_capture_for_test.h"
#include "tests/support/free_port.h"
#include "tests/support/need.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The service as the worker sees it: the TURN server's configuration, and the
// relayed candidate handed to the agent's allocation.
class FakeService : public TurnHttp {
public:
    FakeService(std::string ice, std::function<void(const std::string&, std::uint16_t)> on_post)
        : ice_(std::move(ice)), on_post_(std::move(on_post)) {}
    HttpResult get_ice_config(const std::string&, const std::string&) override { return {true, 200, ice_, ""}; }
    HttpResult post_candidate(const std::string&, const std::string&, const std::string& ip, std::uint16_t port,
                              bool& delivered) override {
        on_post_(ip, port);
        delivered = true;
        return {true, 200, "", ""};
    }
    AgentCandidate get_candidates(const std::string&, const std::string&) override { return {}; }

private:
    std::string ice_;
    std::function<void(const std::string&, std::uint16_t)> on_post_;
};

class TurnSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gpu::test::keep_gl_loaded()) << SDL_GetError();
        TW_NEED(sim::VideoSource::encoder_available(sim::VideoCodec::h264), "an H.264 encoder (FFmpeg's libx264)");
        for (auto& b : video_key) b = static_cast<std::uint8_t>(&b - video_key.data() + 7);
        ASSERT_TRUE(turn.start());
    }
    void TearDown() override {
        if (launcher) launcher->shutdown();
        if (loop.joinable()) loop.join();
        launcher.reset();
        video_peer.stop();
        if (window) SDL_DestroyWindow(window);
    }

    std::array<std::uint8_t, 32> video_key{};
    test::LogCapture logs;
    sim::TurnSim turn;
    std::unique_ptr<sim::AgentControl> agent;
    sim::MediaPeer video_peer;
    SDL_Window* window = nullptr;
    std::unique_ptr<Launcher> launcher;
    std::thread loop;
};

TEST_F(TurnSession, VideoAndInputThroughTheRelayAndForgedDatagramsStayOut) {
    sim::AgentControlOptions o;
    o.video_key.assign(video_key.begin(), video_key.end());
    agent = std::make_unique<sim::AgentControl>(o);
    ASSERT_TRUE(agent->start());
    sim::MediaPeerOptions vo;
    vo.key = video_key;
    ASSERT_TRUE(video_peer.start(vo));
    video_peer.accept_probes_only_from("127.0.0.2");  // the direct path is blocked
    std::mutex input_mutex;
    std::size_t input_datagrams = 0;
    video_peer.set_other_handler([&](const std::uint8_t*, std::size_t n) {
        std::lock_guard lock(input_mutex);
        input_datagrams += n == 56;
        return true;
    });
    const auto owned = turn.add_owned_allocation("127.0.0.1", video_peer.port(), "127.0.0.2", 1, {"127.0.0.2"});

    window = SDL_CreateWindow("turn-session", 0, 0, 320, 180, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    launcher = std::make_unique<Launcher>();
    launcher->set_handshake_settings(test::scaled_settings(0.1));
    launcher->stun_servers.clear();
    launcher->install_input_pipeline();
    launcher->install_video_pipeline();
    std::mutex relayed_mutex;
    std::string relayed_ip;
    std::uint16_t relayed_port = 0;
    const std::string ice = R"({"iceServers":[{"urls":"turn:127.0.0.2:)" + std::to_string(turn.port()) +
                            R"(","username":"player","credential":"secret"}],"relay":{"name":"Test relay"}})";
    TurnFallbackSettings turn_settings;
    turn_settings.relay_timeout_ms = 100;
    turn_settings.service = [&](const std::string&, bool) -> std::shared_ptr<TurnHttp> {
        return std::make_shared<FakeService>(ice, [&](const std::string& ip, std::uint16_t port) {
            std::lock_guard lock(relayed_mutex);
            relayed_ip = ip;
            relayed_port = port;
            turn.set_owned_peer(owned.first, ip, port);
        });
    };
    launcher->install_turn_fallback(turn_settings);
    ConnectionParams p = test::agent_params(agent->port());
    p.width = 320;
    p.height = 180;
    p.flags = 0;
    p.no_audio = true;
    p.video_port = test::free_udp_port();
    // The agent published its allocation on the relay server as its candidate.
    p.candidate_ip = "127.0.0.2";
    p.candidate_port = owned.first;
    // A backend nobody answers: the late-candidate reader finds nothing.
    p.backend_host = "127.0.0.1:1";
    p.tls = false;
    p.account_token = "acct";
    p.session_id = "sess-turn";
    ASSERT_TRUE(launcher->connect(p, window));
    loop = std::thread([this] { launcher->run_loop(); });
    EXPECT_EQ(logs.count("Launcher: TURN relay set up as the fallback (the direct path did not answer)"), 1u);

    // The worker's probe reaches the agent through its allocation; the agent streams back that way.
    ASSERT_TRUE(video_peer.wait_count("TWP1", 1, 20s)) << "no relay probe reached the agent";
    sim::VideoSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.picture.kind = sim::PictureKind::solid;
    spec.picture.colour = {200, 40, 90};
    std::string error;
    const auto clip = sim::VideoSource::encode_clip(spec, 6, &error);
    ASSERT_EQ(clip.size(), 6u) << error;
    for (std::uint32_t i = 0; i < clip.size(); ++i) {
        for (const auto& packet : sim::packetize_video_frame(i + 1, clip[i].bytes, clip[i].key, {})) {
            video_peer.send_bytes(sim::seal_media_packet(video_key, packet));
        }
    }
    video_peer.flush();
    LauncherVideo* video = launcher->video();
    ASSERT_TRUE(eventually([&] { return video->pipeline_decoded.load() >= 1; }, 20s)) << "nothing decoded";
    // The first picture can be decoded before the later frames' datagrams have
    // come through the relay: wait for all six frames' worth.
    LauncherTurn* t = launcher->turn();
    EXPECT_TRUE(eventually([&] { return t->relayed_video_datagrams.load() >= 6u; }, 20s))
        << "relayed video datagrams: " << t->relayed_video_datagrams.load();
    EXPECT_EQ(video->direct_video_datagrams.load(), 0u);
    RelayFigures figures;
    ASSERT_TRUE(launcher->stages.relay_figures(figures));
    EXPECT_EQ(figures.label, "Test relay");
    EXPECT_TRUE(figures.active);

    // Input goes through the relay while media come that way.
    const std::uint8_t datagram[56] = {};
    ASSERT_TRUE(eventually([&] { return launcher->send_input_via_relay(datagram, sizeof datagram); }, 10s));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(input_mutex);
        return input_datagrams >= 1;
    }, 10s));

    // Another allocation on the same server sends a well-formed video datagram no key sealed.
    TurnRelay::State& state = *t->relay->state();
    const std::uint64_t before_time = state.last_relayed_media_us.load();
    const std::uint64_t before_video = t->relayed_video_datagrams.load();
    const std::uint32_t before_failures = video->depacketizer->decrypt_failures.load();
    TurnClient attacker;
    TurnClient::Config c;
    c.host = "127.0.0.2";
    c.port = turn.port();
    c.username = "player";
    c.password = "secret";
    c.timeout_ms = 100;
    ASSERT_TRUE(attacker.allocate(c, error)) << error;
    std::vector<std::uint8_t> forged(300, 0x5A);
    const std::uint8_t header[14] = {1, 0, 0, 0, 0x40, 0x42, 0x0F, 0, 0, 0, 1, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), forged.begin());
    {
        std::lock_guard lock(relayed_mutex);
        ASSERT_TRUE(attacker.send(relayed_ip, relayed_port, forged.data(), forged.size()));
    }
    ASSERT_TRUE(eventually([&] { return state.unopened_datagrams.load() >= 1; }, 10s));
    EXPECT_EQ(state.last_relayed_media_us.load(), before_time);
    EXPECT_EQ(t->relayed_video_datagrams.load(), before_video);
    EXPECT_EQ(video->depacketizer->decrypt_failures.load(), before_failures);
    EXPECT_EQ(logs.count("TURN: peer is 127.0.0.2:" + std::to_string(attacker.relayed_port())), 0u);
}

}  // namespace
}  // namespace tw
