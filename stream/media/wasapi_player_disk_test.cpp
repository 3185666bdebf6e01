// Playback through SDL: the agent's tone, decoded from real Opus packets and
// pushed into the player, comes out of SDL's disk driver (which plays into a
// file at the device's real-time pace) at the frequency and level it was sent.
#include "media/wasapi_player.h"

#include "media/opus_audio_decoder.h"
#include "sim/agent/opus_tone_source.h"
#include "sim/agent/tone_analysis.h"
#include "testing/media_test_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace tw {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;

class SdlPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tw_playback_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        played_ = dir_ / "played.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", played_.c_str(), 1);
        // The disk device takes a 10 ms buffer every 50 ms instead of every
        // 10 ms: the feeding thread of a test may then stall for 150 ms on a
        // loaded machine before the queue runs dry, where at the device's
        // natural pace a 30 ms stall already made an underrun and silence.
        setenv("SDL_DISKAUDIODELAY", "50", 1);
    }
    void TearDown() override {
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("SDL_DISKAUDIODELAY");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::vector<float> read_played() const {
        std::ifstream in(played_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    }

    // Waits (bounded, 10 s) until the player has played its queue out.
    static bool wait_drained(WasapiPlayer& player) {
        for (int i = 0; i < 2000; ++i) {
            if (player.stats().queued_ms == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    fs::path dir_;
    fs::path played_;
};

// RMS of each 10 ms window of a channel, sorted.
std::vector<double> window_levels(const std::vector<float>& mono) {
    std::vector<double> levels;
    for (std::size_t at = 0; at + 480 <= mono.size(); at += 480) levels.push_back(sim::rms(sim::slice(mono, at, at + 480)));
    std::sort(levels.begin(), levels.end());
    return levels;
}

TEST_F(SdlPlayback, TheAgentsToneIsWhatThePlayerPlayed) {
    CapturedLog log;
    sim::ToneSpec spec;
    spec.left_hz = 1000.0;
    spec.right_hz = 1500.0;
    spec.amplitude = 0.5f;
    sim::OpusToneSource source(spec);
    ASSERT_TRUE(source.ok());

    OpusAudioDecoder decoder;
    ASSERT_TRUE(decoder.initialize());
    WasapiPlayer player;
    ASSERT_TRUE(player.initialize());
    EXPECT_FALSE(player.exclusive());
    EXPECT_TRUE(log.has("WasapiPlayer: exclusive mode unavailable, trying shared"));
    EXPECT_EQ(log.count_prefix("WasapiPlayer: device buffer 480 frames (10.0 ms, shared); playout target 20 ms"), 1);
    ASSERT_TRUE(player.start());

    // The receive side: one 10 ms packet whenever the queue has room, as the
    // agent's packets would arrive at the device's pace.
    constexpr int packets = 60;
    float pcm[5760 * 2];
    for (int sent = 0; sent < packets;) {
        const auto s = player.stats();
        if (s.queued_ms + 10 > s.cap_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        const auto packet = source.next_packet();
        const int frames = decoder.decode(packet.data(), packet.size(), pcm, 5760);
        ASSERT_EQ(frames, 480);
        player.push(pcm, frames);
        ++sent;
    }
    ASSERT_TRUE(wait_drained(player)) << "the device stopped pulling";
    player.release();
    EXPECT_TRUE(log.has("WasapiPlayer: playback started"));
    EXPECT_EQ(log.count_prefix("WasapiPlayer: stopped (underruns="), 1);

    const auto played = read_played();
    const auto left = sim::channel_of(played, 0, 2);
    const auto right = sim::channel_of(played, 1, 2);
    const std::size_t onset = sim::first_above(left, 0.05f);
    ASSERT_LT(onset, left.size()) << "nothing audible was played";
    // The tone, after the codec's and the player's start (fade-in), for 400 ms.
    const auto l = sim::slice(left, onset + 2400, onset + 2400 + 19200);
    const auto r = sim::slice(right, onset + 2400, onset + 2400 + 19200);
    ASSERT_EQ(l.size(), 19200u) << "less than 400 ms of the 600 ms sent was played";

    EXPECT_NEAR(sim::steady_frequency(l, 48000, 100, 6000, 5), 1000.0, 5.0);
    EXPECT_NEAR(sim::steady_frequency(r, 48000, 100, 6000, 5), 1500.0, 5.0);
    EXPECT_LT(sim::goertzel_power(l, 1500.0, 48000), 0.01 * sim::goertzel_power(l, 1000.0, 48000))
        << "the right channel leaks into the left";
    // Level of most 10 ms windows (an underrun on a busy machine may leave a few quiet ones).
    const auto levels = window_levels(l);
    const double median = levels[levels.size() / 2];
    EXPECT_NEAR(median, 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_LE(levels.back(), 0.5 / std::sqrt(2.0) * 1.2) << "louder than sent";
}

TEST_F(SdlPlayback, TheDummyDriverIsADeviceThatPullsAtItsPace) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    CapturedLog log;
    WasapiPlayer player;
    ASSERT_TRUE(player.initialize());
    ASSERT_TRUE(player.start());
    std::vector<float> samples(960 * 2, 0.1f);
    player.push(samples.data(), 960);
    EXPECT_EQ(player.stats().queued_ms, 20u);
    EXPECT_TRUE(wait_drained(player)) << "the dummy device did not pull";
    player.stop();
    EXPECT_TRUE(log.has("WasapiPlayer: initialized SHARED mode (48000Hz, 2ch)"));
}

// Without any audio output the player reports it and the session carries on
// without sound: pushes and stops are harmless.
TEST_F(SdlPlayback, NoAudioDeviceIsALoggedNormalOutcome) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    CapturedLog log;
    WasapiPlayer player;
    EXPECT_FALSE(player.initialize());
    const std::vector<std::string> expected{"WasapiPlayer: no default audio output (0x80070490)",
                                            "WasapiPlayer: failed to get audio device"};
    std::vector<std::string> errors;
    for (const auto& line : log.lines()) {
        if (line.rfind("WasapiPlayer: no default", 0) == 0 || line.rfind("WasapiPlayer: failed", 0) == 0)
            errors.push_back(line);
    }
    EXPECT_EQ(errors, expected);
    EXPECT_FALSE(player.start());
    std::vector<float> samples(960, 0.1f);
    player.push(samples.data(), 480);
    EXPECT_EQ(player.stats().queued_ms, 0u);
    player.stop();
    player.release();
    EXPECT_EQ(log.count_prefix("WasapiPlayer: stopped"), 0);
}

}  // namespace
}  // namespace tw
