// A session with its video and audio pipelines together against the agent
// simulator: the picture is shown while the tone is decoded and played (the
// run loop drives the audio parity buffer), and on a machine without an audio
// device the picture still comes and the missing sound is reported once.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/launcher.h"
#include "session/launcher_audio.h"
#include "session/launcher_video.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/audio_stream.h"
#include "sim/agent/media_fec.h"
#include "sim/agent/media_peer.h"
#include "sim/agent/video_source.h"
#include "testing/fountain_need.h"
#include "testing/gl_test_env.h"
#include "testing/launcher_audio_test_support.h"
#include "testing/log_capture_for_test.h"
#include "tests/support/need.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Each test sets SDL_AUDIODRIVER before calling connect, because the audio pipeline comes up
// inside it. The video and audio peers are separate simulated endpoints with their own keys, and
// the run loop has a thread of its own, so the test body is free to wait and check.
class AudioVideoSession : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TW_DIRECT_CONTROL");
        ::unsetenv("TW_AUDIO_PARITY");
        // Both are preconditions for the tests: without GL there is nothing to show the picture
        // with, and without an H.264 encoder send_picture has no frames to send.
        ASSERT_TRUE(gpu::test::keep_gl_loaded()) << SDL_GetError();
        TW_NEED(sim::VideoSource::encoder_available(sim::VideoCodec::h264), "an H.264 encoder (FFmpeg's libx264)");
        // The distance of b from the start of the array is its index, so the key bytes are 3, 4, 5
        // and so on up to 34.
        for (auto& b : video_key) b = static_cast<std::uint8_t>(&b - video_key.data() + 3);
    }
    void TearDown() override {
        // The order matters: the loop thread calls into the launcher, so it must be told to end
        // and be joined before the launcher is destroyed. The peers and the window go after it
        // because the session uses them until then. The joinable check covers a test that has
        // already joined the thread itself.
        if (launcher) launcher->shutdown();
        if (loop.joinable()) loop.join();
        launcher.reset();
        video_peer.stop();
        audio_peer.stop();
        if (window) SDL_DestroyWindow(window);
        ::unsetenv("SDL_AUDIODRIVER");
    }

    // Brings up the agent and both peers first, since their ports go into the connection
    // parameters, and starts the run loop only after the launcher has connected. The flag decides
    // whether the session asks for the audio parity buffer.
    void connect(bool parity) {
        const auto audio_key = test::audio_test_key();
        sim::AgentControlOptions o;
        o.video_key.assign(video_key.begin(), video_key.end());
        o.audio_key.assign(audio_key.begin(), audio_key.end());
        agent = std::make_unique<sim::AgentControl>(o);
        ASSERT_TRUE(agent->start());
        sim::MediaPeerOptions vo;
        vo.key = video_key;
        ASSERT_TRUE(video_peer.start(vo));
        sim::MediaPeerOptions ao;
        ao.key = audio_key;
        ASSERT_TRUE(audio_peer.start(ao));

        window = SDL_CreateWindow("audio-video-session", 0, 0, 320, 180, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        launcher = std::make_unique<Launcher>();
        launcher->set_handshake_settings(test::scaled_settings(0.1));
        launcher->stun_servers.clear();
        launcher->install_video_pipeline();
        launcher->install_audio_pipeline();
        ConnectionParams p = test::agent_params(agent->port());
        p.width = 320;
        p.height = 180;
        p.flags = 0;
        // The agent's audio port is the video port + 5.
        p.video_port = static_cast<std::uint16_t>(audio_peer.port() - 5);
        p.audio_port = test::free_udp_port();
        // The picture arrives through this direct candidate, so the video port set above serves to
        // lead the audio socket to its peer. An audio peer on port 40005 gives a video port of
        // 40000, and adding 5 leads back to 40005.
        p.candidate_ip = "127.0.0.1";
        p.candidate_port = video_peer.port();
        p.candidate_is_direct = 1;
        p.audio_parity = parity;
        ASSERT_TRUE(launcher->connect(p, window));
        // run_loop keeps its thread for the whole session, so it can't run in the test body. The
        // lambda uses the launcher through the fixture, which is why the thread has to be joined
        // before the launcher is reset.
        loop = std::thread([this] { launcher->run_loop(); });
    }

    // Encodes six frames of one colour, splits each into packets and seals every packet with the
    // key the agent handed out in the handshake. Several frames are sent although the tests wait
    // for just one to be presented.
    void send_picture() {
        sim::VideoSpec spec;
        spec.width = 320;
        spec.height = 180;
        spec.picture.kind = sim::PictureKind::solid;
        spec.picture.colour = {200, 40, 90};
        std::string error;
        const auto clip = sim::VideoSource::encode_clip(spec, 6, &error);
        ASSERT_EQ(clip.size(), 6u) << error;
        for (std::uint32_t i = 0; i < clip.size(); ++i) {
            // Frame numbers start at 1, so clip entry 0 goes out as frame 1 and entry 5 as frame
            // 6.
            for (const auto& packet : sim::packetize_video_frame(i + 1, clip[i].bytes, clip[i].key, {})) {
                video_peer.send_bytes(sim::seal_media_packet(video_key, packet));
            }
        }
        video_peer.flush();
    }

    std::array<std::uint8_t, 32> video_key{};
    test::LogCapture logs;
    std::unique_ptr<sim::AgentControl> agent;
    sim::MediaPeer video_peer;
    sim::MediaPeer audio_peer;
    SDL_Window* window = nullptr;
    std::unique_ptr<Launcher> launcher;
    std::thread loop;
};

// The numbers checked below belong together: 40 sound packets in 10 blocks are 4 to a block, 20
// repairs are 2 to a block, and 40 + 20 gives the 60 datagrams.
TEST_F(AudioVideoSession, PictureAndSoundTogether) {
    TW_NEED_FOUNTAIN();  // the agent sends its sound in parity blocks
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    connect(true);
    // The first probe proves that the audio socket reached its peer, so the sound sent further
    // down has a destination.
    ASSERT_TRUE(audio_peer.wait_count("TWP1", 1, 5s)) << "the audio socket never probed the agent";
    ASSERT_TRUE(launcher->audio_counters().running.load());
    // The video path answered directly, so the audio socket probes in a burst too.
    EXPECT_EQ(logs.count("Launcher: video direction=direct — triggering audio burst probing (2s, 20ms cadence)"), 1u);
    // The burst is a consequence of the direct answer, so the answer has to be logged first.
    EXPECT_LT(logs.index_of("Launcher: direct P2P answered in "), logs.index_of("Launcher: video direction=direct"));

    sim::AudioStreamSender sender;
    sim::AudioStreamOptions so;
    so.parity = true;
    so.first_sequence = 400;
    so.packets = 40;
    ASSERT_TRUE(sender.start(audio_peer, so));
    // The sender is still to be waited for at this point, so the picture travels alongside the
    // sound rather than after it.
    send_picture();
    ASSERT_TRUE(eventually([&] { return launcher->video()->pipeline_presented.load() >= 1; }, 30s))
        << "no picture; decoded=" << launcher->video()->pipeline_decoded.load();
    ASSERT_TRUE(sender.wait_done(10s));
    // The exact count, repairs included, shows that no datagram was lost or counted twice before
    // the totals are compared.
    ASSERT_TRUE(eventually([&] { return launcher->audio_counters().datagrams.load() == 60; }, 30s))
        << launcher->audio_counters().datagrams.load() << " audio datagrams";
    EXPECT_EQ(launcher->audio_counters().repairs.load(), 20u);
    EXPECT_EQ(launcher->audio_counters().decrypt_failures.load(), 0u);

    // The summary lines checked below are written as the session ends, so the log is read only
    // after shutdown and the join. TearDown then finds the thread no longer joinable and skips its
    // own join.
    launcher->shutdown();
    loop.join();
    // Ten blocks went through the parity buffer.
    EXPECT_EQ(logs.count("Launcher: P6 audio parity — repairs=20 (decrypt fails 0), symbols="), 1u);
    // Nothing was lost on the way, so the parity buffer had no recovery to attempt, hence 0/0.
    EXPECT_EQ(logs.count(", blocks=10, recovered=0/0 attempts,"), 1u);
    const int summary = logs.index_of("Launcher: session summary - ");
    // A missing line has to stop the test here, because the index is used to read the log entries
    // next.
    ASSERT_GE(summary, 0);
    EXPECT_NE(logs.entries()[summary].text.find("audio packets=60 (decrypt fails 0)"), std::string::npos)
        << logs.entries()[summary].text;
    EXPECT_LT(summary, logs.index_of("Launcher: P6 audio parity — repairs="));
}

TEST_F(AudioVideoSession, WithoutAnAudioDeviceThePictureStillComes) {
    ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    // connect also asserts that the launcher connected, so this shows that a failed audio start
    // doesn't fail the session.
    connect(false);
    EXPECT_EQ(logs.count("Launcher: audio pipeline failed (continuing without audio)"), 1u);
    EXPECT_EQ(logs.count("Launcher: WasapiPlayer::initialize failed"), 1u);
    EXPECT_FALSE(launcher->audio_counters().running.load());
    send_picture();
    ASSERT_TRUE(eventually([&] { return launcher->video()->pipeline_presented.load() >= 1; }, 30s))
        << "no picture; decoded=" << launcher->video()->pipeline_decoded.load();
    EXPECT_TRUE(launcher->is_running());
    // Nothing more is said about the sound while the session runs.
    std::this_thread::sleep_for(300ms);
    // Counts each log line of warning level or above once, even when it holds both search words.
    // The total is fixed, so a message that repeated during the wait above would push it past
    // four.
    std::size_t audio_lines = 0;
    for (const auto& e : logs.entries()) {
        if (e.level >= spdlog::level::warn &&
            (e.text.find("WasapiPlayer") != std::string::npos || e.text.find("audio") != std::string::npos)) {
            ++audio_lines;
        }
    }
    EXPECT_EQ(audio_lines, 4u);
}

}  // namespace
}  // namespace tw
