// The player's ring, playout target and device feeding, stepped one device
// period at a time through the layer's test-driven device, with a manual clock.
#include "media/wasapi_player.h"

#include "platform/audio/manual_audio_device.h"
#include "platform/clock/clock.h"
#include "testing/media_test_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tw {
namespace {

using audio::ManualAudioDevice;
using audio::ManualAudioDeviceOptions;
using testing::CapturedLog;

// Checks the player's timing and its log lines by driving both of its inputs by hand: tests push
// samples on one side and request 480-frame device periods on the other, then compare what was
// played, the counters and the captured log. A fixture ties the player to a test device and a
// manual clock, so the 10-second rules run without waiting. Nearly all expectations follow from 96
// samples per millisecond, which makes a period 960 samples, the starting target 1920 and its cap
// 2880. Audio only flows after initialize and then start, and the last test replaces the stepping
// with free-running threads.
class Rig {
public:
    // The same device object is handed to the player as its enumerator and kept here, so a test
    // can drive and inspect exactly what the player opened. With default options the device
    // refuses exclusive mode, so the player ends up in shared mode.
    explicit Rig(ManualAudioDeviceOptions options = {})
        : clock(100'000'000), scope(clock), device(std::make_shared<ManualAudioDevice>(options)), player(device) {}

    // One device period: the 480 frames (960 samples) the device played.
    std::vector<float> period() {
        auto played = device->run_period();
        // If the playback thread gives no answer, the failure is recorded and an empty vector
        // comes back, so the failure shows up here rather than as an exception from an empty
        // optional.
        EXPECT_TRUE(played.has_value()) << "the playback thread did not answer the device";
        return played.value_or(std::vector<float>{});
    }

    void push_constant(int frames, float value) {
        // Two interleaved channels: the vector holds twice the frame count, while push is told
        // frames. 480 frames are 960 samples, or 10 ms.
        std::vector<float> samples(static_cast<std::size_t>(frames) * 2, value);
        player.push(samples.data(), frames);
    }

    // Samples first, first+1, ... (exact in float).
    void push_ramp(int frames, float first) {
        std::vector<float> samples(static_cast<std::size_t>(frames) * 2);
        // Each sample's value is its position in the stream, so a played value tells which samples
        // were dropped. Floats hold integers exactly up to 2^24, far above the 30000 used here.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = first + static_cast<float>(i);
        player.push(samples.data(), frames);
    }

    void start() {
        // A failed ASSERT in a helper leaves only the helper, so the calling test goes on with a
        // player that has not started.
        ASSERT_TRUE(player.initialize());
        ASSERT_TRUE(player.start());
    }

    // Fills the queue to the target, plays it out and runs dry once.
    void underrun() {
        const auto before = player.underruns.load();
        // 48 frames make one millisecond, so a 20 ms target gets 960 frames. The target is read
        // before the push, and that push may itself decay it: with 25 ms read and 20 ms left
        // afterwards, 25 ms are queued, which still fits the new 30 ms cap and starts playback.
        push_constant(static_cast<int>(player.stats().target_ms) * 48, 0.25f);
        // A queue of 20 ms lasts two periods and the third comes up short. The largest target, 70
        // ms, needs eight, so the bound of 20 only ends the loop when no underrun comes.
        for (int i = 0; i < 20 && player.underruns.load() == before; ++i) period();
        ASSERT_EQ(player.underruns.load(), before + 1) << "no underrun after the queue ran dry";
    }

    std::uint32_t target() { return player.stats().target_ms; }

    CapturedLog log;  // first: outlives the player, which logs when it is destroyed
    // The clock must be in place before the player is built, and members are built in declaration
    // order. Keep both the clock and its scope above the player, so it also outlives the player on
    // the way down.
    clock::ManualClock clock;
    clock::ManualClockScope scope;
    std::shared_ptr<ManualAudioDevice> device;
    WasapiPlayer player;
};

// The two conversion flags belong to shared mode only; the exclusive test expects the other two
// alone.
constexpr std::uint32_t shared_flags = audio::stream_flags::auto_convert_pcm |
                                       audio::stream_flags::src_default_quality |
                                       audio::stream_flags::event_callback | audio::stream_flags::no_persist;

TEST(WasapiPlayer, InitializeFallsBackToSharedModeWithATenMillisecondBuffer) {
    Rig rig;
    ASSERT_TRUE(rig.player.initialize());
    EXPECT_FALSE(rig.player.exclusive());
    EXPECT_EQ(rig.device->mode(), audio::ShareMode::shared);
    EXPECT_EQ(rig.device->stream_flags(), shared_flags);
    // The duration is in WASAPI's 100 ns units: 100000 of them are 10 ms, which at 48 kHz gives
    // the 480 frames checked next.
    EXPECT_EQ(rig.device->buffer_duration(), 100000);
    EXPECT_EQ(rig.device->buffer_frames(), 480u);
    // The whole log is compared, so an extra, missing or reordered line fails the test too.
    EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{
                                   "WasapiPlayer: exclusive mode unavailable, trying shared",
                                   "WasapiPlayer: shared buffer=480 frames (10.0ms)",
                                   "WasapiPlayer: initialized SHARED mode (48000Hz, 2ch)",
                                   "WasapiPlayer: device buffer 480 frames (10.0 ms, shared); playout target 20 ms, "
                                   "cap 30 ms (target up to 30 ms after underruns, 70 ms when relayed); any Opus "
                                   "frame size",
                               }));
    const auto s = rig.player.stats();
    EXPECT_EQ(s.queued_ms, 0u);
    EXPECT_EQ(s.target_ms, 20u);
    EXPECT_EQ(s.cap_ms, 30u);
    EXPECT_FALSE(s.relayed);
}

TEST(WasapiPlayer, TakesExclusiveModeWhenTheEndpointOffersIt) {
    ManualAudioDeviceOptions options;
    options.allow_exclusive = true;
    Rig rig(options);
    rig.start();
    EXPECT_TRUE(rig.player.exclusive());
    EXPECT_EQ(rig.device->stream_flags(), audio::stream_flags::event_callback | audio::stream_flags::no_persist);
    EXPECT_TRUE(rig.log.has("WasapiPlayer: initialized EXCLUSIVE mode (48000Hz, 2ch)"));
    EXPECT_TRUE(rig.log.has("WasapiPlayer: exclusive buffer=480 frames (10.0ms)"));
    EXPECT_EQ(rig.log.count_prefix("WasapiPlayer: device buffer 480 frames (10.0 ms, exclusive);"), 1);
    // 960 frames are 20 ms, enough to reach the target in one push. The last sample of the period
    // lies well past the 192-sample fade-in, so it has the full level.
    rig.push_constant(960, 0.5f);
    const auto played = rig.period();
    ASSERT_EQ(played.size(), 960u);
    EXPECT_FLOAT_EQ(played[959], 0.5f);
}

struct InitFailure {
    std::string name;
    ManualAudioDeviceOptions options;
    std::vector<std::string> lines;
    // Makes GoogleTest print the case's name in failure messages instead of the raw bytes of the
    // struct.
    friend void PrintTo(const InitFailure& c, std::ostream* os) { *os << c.name; }
};

class InitFailures : public ::testing::TestWithParam<InitFailure> {};

// A player whose initialize failed must still accept every later call. The log is cleared after
// the expected errors, so the final check proves that start, push, stop and release add no lines
// of their own.
TEST_P(InitFailures, LeaveThePlayerSilentAndHarmless) {
    Rig rig(GetParam().options);
    EXPECT_FALSE(rig.player.initialize());
    EXPECT_EQ(rig.log.lines(), GetParam().lines);
    rig.log.clear();
    EXPECT_FALSE(rig.player.start());
    rig.push_constant(480, 0.5f);
    EXPECT_EQ(rig.player.stats().queued_ms, 0u);
    rig.player.stop();
    rig.player.release();
    EXPECT_TRUE(rig.log.lines().empty());
}

ManualAudioDeviceOptions no_output() {
    ManualAudioDeviceOptions o;
    o.has_output = false;
    return o;
}
// The device already refuses exclusive mode by default, so making the client's initialization fail
// as well leaves no mode to fall back to.
ManualAudioDeviceOptions shared_refused() {
    ManualAudioDeviceOptions o;
    o.initialize_result = audio::AudioResult::unsupported_format;
    return o;
}

// Without an output the search ends before a mode is tried, so that case has no line about
// exclusive mode. The names become part of the test names and must be unique, with only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Player, InitFailures,
    ::testing::Values(InitFailure{"no_output",
                                  no_output(),
                                  {"WasapiPlayer: no default audio output (0x80070490)",
                                   "WasapiPlayer: failed to get audio device"}},
                      InitFailure{"shared_refused",
                                  shared_refused(),
                                  {"WasapiPlayer: exclusive mode unavailable, trying shared",
                                   "WasapiPlayer: shared mode also failed"}}),
    [](const ::testing::TestParamInfo<InitFailure>& info) { return info.param.name; });

// Initialization succeeds here and only the stream start fails. The player must then not count as
// running, which the silent stop at the end shows.
TEST(WasapiPlayer, AFailingDeviceStartIsReported) {
    ManualAudioDeviceOptions options;
    options.start_result = audio::AudioResult::device_invalidated;
    Rig rig(options);
    ASSERT_TRUE(rig.player.initialize());
    EXPECT_FALSE(rig.player.start());
    EXPECT_TRUE(rig.log.has("WasapiPlayer: Start failed (0x88890004)"));
    rig.log.clear();
    rig.player.stop();
    EXPECT_TRUE(rig.log.lines().empty());
}

TEST(WasapiPlayer, StartsOnceAndStopLogsOnlyWhenRunning) {
    Rig rig;
    ASSERT_TRUE(rig.player.initialize());
    rig.log.clear();
    rig.player.stop();  // never started
    EXPECT_TRUE(rig.log.lines().empty());

    ASSERT_TRUE(rig.player.start());
    // Starting again while running reports success without touching the device: the start count
    // stays at one and the log line is not repeated.
    ASSERT_TRUE(rig.player.start());
    EXPECT_EQ(rig.device->starts(), 1);
    EXPECT_EQ(rig.log.count("WasapiPlayer: playback started"), 1);
    rig.period();

    rig.player.stop();
    EXPECT_FALSE(rig.device->running());
    EXPECT_EQ(rig.device->stops(), 1);
    EXPECT_EQ(rig.device->resets(), 1);
    EXPECT_TRUE(rig.log.has("WasapiPlayer: stopped (underruns=0, cap drops=0, final target 20 ms)"));
    // The second stop finds nothing running, so the summary line is not written again.
    rig.player.stop();
    EXPECT_EQ(rig.log.count_prefix("WasapiPlayer: stopped"), 1);
    // The device no longer gets answers.
    EXPECT_FALSE(rig.device->run_period(std::chrono::milliseconds(50)).has_value());
}

TEST(WasapiPlayer, SilenceUntilTheTargetIsQueuedThenAFadeIn) {
    Rig rig;
    rig.start();
    // An empty queue before playback has begun gives silence and is not an underrun.
    EXPECT_EQ(rig.period(), std::vector<float>(960, 0.0f));

    rig.push_constant(480, 0.5f);  // 10 ms: below the 20 ms target
    EXPECT_EQ(rig.period(), std::vector<float>(960, 0.0f));
    EXPECT_EQ(rig.player.stats().queued_ms, 10u);
    EXPECT_EQ(rig.player.underruns.load(), 0u);

    rig.push_constant(480, 0.5f);  // 20 ms = 1920 samples: playback starts
    const auto played = rig.period();
    ASSERT_EQ(played.size(), 960u);
    for (int i = 0; i < 192; ++i) {
        // The gain climbs in steps of 1/193: sample 0 is played at 1/193 of its level and sample
        // 191 at 192/193. Dividing by one more than the fade length keeps the first sample above
        // zero and the last below full level.
        ASSERT_FLOAT_EQ(played[i], 0.5f * (1.0f - static_cast<float>(192 - i) / 193.0f)) << "sample " << i;
    }
    for (int i = 192; i < 960; ++i) ASSERT_FLOAT_EQ(played[i], 0.5f) << "sample " << i;
    EXPECT_EQ(rig.player.stats().queued_ms, 10u);
}

TEST(WasapiPlayer, AnUnderrunPlaysTheRestWithAFadeOutThenSilence) {
    Rig rig;
    rig.start();
    rig.push_constant(960, 0.5f);
    rig.period();                  // plays 10 ms, 10 ms left
    rig.push_constant(300, 0.5f);  // 1560 samples queued
    const auto full = rig.period();
    // Full level from the first sample: 1560 queued samples are below the 1920 of the target, but
    // the target only gates the start of playback. Once playing, a period that can be filled is
    // filled, with no new fade-in.
    EXPECT_FLOAT_EQ(full[0], 0.5f);
    EXPECT_FLOAT_EQ(full[959], 0.5f);
    EXPECT_EQ(rig.player.underruns.load(), 0u);

    const auto played = rig.period();  // 600 samples for a 960-sample period
    // The fade-out covers the last 192 of the 600 samples left, so it begins at 600 - 192 = 408.
    // Its gain falls from 192/193 to 1/193, and the other 360 samples of the period are zero.
    for (int i = 0; i < 408; ++i) ASSERT_FLOAT_EQ(played[i], 0.5f) << "sample " << i;
    for (int i = 408; i < 600; ++i) {
        ASSERT_FLOAT_EQ(played[i], 0.5f * static_cast<float>(600 - i) / 193.0f) << "sample " << i;
    }
    for (int i = 600; i < 960; ++i) ASSERT_EQ(played[i], 0.0f) << "sample " << i;
    EXPECT_EQ(rig.player.underruns.load(), 1u);
    EXPECT_EQ(rig.player.stats().queued_ms, 0u);

    // Not playing again until the target is queued: no second underrun meanwhile.
    EXPECT_EQ(rig.period(), std::vector<float>(960, 0.0f));
    EXPECT_EQ(rig.player.underruns.load(), 1u);
}

// One run of evenly spaced underruns, with the target expected after each. The first one leaves 20
// ms in place, as there is no earlier underrun to measure from.
struct GrowthCase {
    std::string name;
    bool relayed;
    std::uint64_t spacing_ms;
    std::vector<std::uint32_t> targets;  // target after each underrun
    friend void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }
};

class TargetGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(TargetGrowth, FollowsRepeatedUnderruns) {
    const auto& c = GetParam();
    Rig rig;
    rig.start();
    rig.player.set_relayed(c.relayed);
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
        // Time moves only between underruns; the periods played inside one take no time on the
        // manual clock.
        if (i > 0) rig.clock.advance_ms(c.spacing_ms);
        rig.underrun();
        EXPECT_EQ(rig.target(), c.targets[i]) << "after underrun " << i + 1;
        EXPECT_EQ(rig.player.stats().cap_ms, c.targets[i] + 10);
    }
}

// Direct audio grows by 5 ms up to 30 and relayed audio by 10 ms up to 70; the repeated last value
// shows the limit. At exactly 10 s an underrun still counts as repeated, and one millisecond later
// it does not.
INSTANTIATE_TEST_SUITE_P(
    Player, TargetGrowth,
    ::testing::Values(GrowthCase{"direct_3s_apart", false, 3000, {20, 25, 30, 30}},
                      // 10 s after the last underrun the next push decays first, the underrun grows again.
                      GrowthCase{"direct_exactly_10s_apart", false, 10000, {20, 25, 25}},
                      GrowthCase{"direct_more_than_10s_apart", false, 10001, {20, 20, 20}},
                      GrowthCase{"relayed_3s_apart", true, 3000, {20, 30, 40, 50, 60, 70, 70}}),
    [](const ::testing::TestParamInfo<GrowthCase>& info) { return info.param.name; });

TEST(WasapiPlayer, TargetDecaysByFiveEveryTenSecondsWithoutUnderrun) {
    Rig rig;
    rig.start();
    rig.underrun();
    rig.clock.advance_ms(1000);
    rig.underrun();
    rig.clock.advance_ms(1000);
    rig.underrun();
    ASSERT_EQ(rig.target(), 30u);
    // The grown target is announced by the next push.
    EXPECT_TRUE(rig.log.has("WasapiPlayer: playout target 25 ms, cap 35 ms"));
    // One millisecond of audio is enough to make push look at the target, and it stays far below
    // the amount that would start playback, so no further underrun disturbs the decay.
    rig.push_constant(48, 0.1f);
    EXPECT_TRUE(rig.log.has("WasapiPlayer: playout target 30 ms, cap 40 ms"));

    rig.clock.advance_ms(9999);
    rig.push_constant(48, 0.1f);
    EXPECT_EQ(rig.target(), 30u);
    // This completes exactly 10000 ms since the last underrun, where the decay becomes due.
    rig.clock.advance_ms(1);
    rig.push_constant(48, 0.1f);
    EXPECT_EQ(rig.target(), 25u);
    // The line appears twice because the target passes 25 ms once while growing and once while
    // shrinking.
    EXPECT_EQ(rig.log.count("WasapiPlayer: playout target 25 ms, cap 35 ms"), 2);
    // The interval restarts at each decay step, so 5 s after the last step nothing changes and the
    // next 5 s bring the second step.
    rig.clock.advance_ms(5000);
    rig.push_constant(48, 0.1f);
    EXPECT_EQ(rig.target(), 25u);
    rig.clock.advance_ms(5000);
    rig.push_constant(48, 0.1f);
    EXPECT_EQ(rig.target(), 20u);
    EXPECT_TRUE(rig.log.has("WasapiPlayer: playout target 20 ms, cap 30 ms"));
    // The target never decays below the initial 20 ms, however long playback stays smooth.
    rig.clock.advance_ms(60000);
    rig.push_constant(48, 0.1f);
    EXPECT_EQ(rig.target(), 20u);
}

TEST(WasapiPlayer, DirectAudioCapsARelayedTarget) {
    Rig rig;
    rig.start();
    rig.player.set_relayed(true);
    EXPECT_TRUE(rig.log.has(
        "WasapiPlayer: audio arrives through the TURN relay - playout target 20 ms, cap 30 ms, may grow to 70 ms"));
    for (int i = 0; i < 4; ++i) {
        if (i > 0) rig.clock.advance_ms(2000);
        rig.underrun();
    }
    // Four underruns 2 s apart give 20, 30, 40 and 50 ms. That is above the direct limit, so the
    // switch to direct audio has something to cut.
    ASSERT_EQ(rig.target(), 50u);
    EXPECT_TRUE(rig.player.stats().relayed);

    rig.log.clear();
    rig.player.set_relayed(true);  // no change: nothing happens
    EXPECT_TRUE(rig.log.lines().empty());
    rig.player.set_relayed(false);
    // The cut to the direct limit is immediate and does not wait for decay or for the next push.
    EXPECT_EQ(rig.target(), 30u);
    EXPECT_FALSE(rig.player.stats().relayed);
    EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{"WasapiPlayer: audio arrives direct - playout target 30 ms, "
                                                         "cap 40 ms, may grow to 30 ms"}));
    rig.player.set_relayed(false);
    EXPECT_EQ(rig.log.lines().size(), 1u);
    // The lowered target is announced by the next push.
    rig.push_constant(48, 0.1f);
    EXPECT_TRUE(rig.log.has("WasapiPlayer: playout target 30 ms, cap 40 ms"));
}

TEST(WasapiPlayer, RelayReportsAreThinned) {
    Rig rig;
    ASSERT_TRUE(rig.player.initialize());
    rig.player.set_relayed(false);  // the first report is made even without a change
    // The first call passes true and the calls then alternate, so each is a change and counts as a
    // report: 199 here and the one above make 200.
    for (int i = 0; i < 199; ++i) rig.player.set_relayed(i % 2 == 0);
    // Reports 1-5, 100 and 200.
    EXPECT_EQ(rig.log.count_prefix("WasapiPlayer: audio arrives "), 7);
}

TEST(WasapiPlayer, APushOverTheCapDropsTheOldestWholeFrames) {
    Rig rig;
    rig.start();
    rig.push_ramp(1000, 0.0f);     // samples 0..1999
    // The excess is 3000 - 2880 = 120 samples, or 60 stereo frames. That is 1.25 ms, which the log
    // shows as 1.2. Dropping an odd number of samples would swap left and right from then on.
    rig.push_ramp(500, 2000.0f);   // 3000 samples would be over the 2880-sample cap
    EXPECT_EQ(rig.player.cap_drops.load(), 1u);
    EXPECT_EQ(rig.player.stats().queued_ms, 30u);
    EXPECT_TRUE(rig.log.has("WasapiPlayer: queue over the 30 ms cap - dropped the oldest 1.2 ms (total=1)"));

    const auto played = rig.period();
    // The oldest 120 samples are gone; the rest plays in order (after the fade-in).
    EXPECT_FLOAT_EQ(played[192], 120.0f + 192.0f);
    EXPECT_FLOAT_EQ(played[959], 120.0f + 959.0f);
    EXPECT_EQ(rig.player.stats().queued_ms, 20u);
}

TEST(WasapiPlayer, CapDropsAreLoggedFirstAndEveryFiveHundredth) {
    Rig rig;
    ASSERT_TRUE(rig.player.initialize());
    // Each push is as large as the cap. The first fits exactly, and each of the other 500 pushes
    // out the whole queue; nothing is played meanwhile because the player was never started.
    for (int i = 0; i < 501; ++i) rig.push_constant(1440, 0.1f);  // 30 ms each
    EXPECT_EQ(rig.player.cap_drops.load(), 500u);
    EXPECT_EQ(rig.log.count_prefix("WasapiPlayer: queue over the 30 ms cap"), 2);
    EXPECT_TRUE(rig.log.has("WasapiPlayer: queue over the 30 ms cap - dropped the oldest 30.0 ms (total=500)"));
}

TEST(WasapiPlayer, APushLargerThanTheRingKeepsTheNewestSamples) {
    Rig rig;
    rig.start();
    rig.push_ramp(15000, 0.0f);  // 30000 samples into a 24000-sample ring
    EXPECT_EQ(rig.player.ring_overruns.load(), 1u);
    // The cap takes away samples that were already queued, and here there were none. Only the ring
    // limit applies to this push: it keeps samples 6000 to 29999, which is 24000 samples or 250
    // ms.
    EXPECT_EQ(rig.player.cap_drops.load(), 0u);
    EXPECT_EQ(rig.player.stats().queued_ms, 250u);
    EXPECT_TRUE(rig.log.has("WasapiPlayer: ring overrun — dropped oldest samples (total=1)"));
    const auto played = rig.period();
    EXPECT_FLOAT_EQ(played[959], 6000.0f + 959.0f);

    // The next push brings the queue back under the cap.
    rig.push_constant(480, 0.0f);
    // After one period 23040 samples remain, and 960 more would make 24000. The push drops 21120
    // of them to get back to 2880, yet counts as a single drop.
    EXPECT_EQ(rig.player.cap_drops.load(), 1u);
    EXPECT_EQ(rig.player.stats().queued_ms, 30u);
}

TEST(WasapiPlayer, MutedPushesKeepTheTimingButPlaySilence) {
    Rig rig;
    rig.start();
    rig.player.muted = true;
    rig.push_constant(960, 0.5f);
    // Silence takes up the same room in the queue as sound, so muting neither starves the device
    // nor shifts the audio that follows.
    EXPECT_EQ(rig.player.stats().queued_ms, 20u);
    EXPECT_EQ(rig.period(), std::vector<float>(960, 0.0f));
    EXPECT_EQ(rig.player.stats().queued_ms, 10u);

    // Muting acts when samples are pushed, not when they are played: the 10 ms of silence already
    // queued still plays before the new sound.
    rig.player.muted = false;
    rig.push_constant(480, 0.5f);
    rig.period();  // the muted rest
    const auto played = rig.period();
    EXPECT_FLOAT_EQ(played[959], 0.5f);
    // The last period empties the queue exactly. An underrun is counted only when a period asks
    // for more than is left.
    EXPECT_EQ(rig.player.underruns.load(), 0u);
}

TEST(WasapiPlayer, AFailedDeviceBufferSkipsOneTurn) {
    Rig rig;
    rig.start();
    rig.push_constant(960, 0.5f);
    rig.device->fail_next_get_buffer(1);
    EXPECT_EQ(rig.period(), std::vector<float>(960, 0.0f));
    // No samples are consumed in the failed turn, so the audio comes one period late but complete.
    EXPECT_EQ(rig.player.stats().queued_ms, 20u);
    const auto played = rig.period();
    EXPECT_FLOAT_EQ(played[959], 0.5f);
}

// Receive threads push, the run loop reads statistics and the mute flag
// flips while the playback thread feeds the device.
TEST(WasapiPlayer, ConcurrentPushesStatsAndMuteWithPlayback) {
    Rig rig;
    rig.start();
    std::atomic<bool> done{false};
    std::thread device([&] {
        while (!done.load()) rig.device->pull(480);
    });
    std::vector<std::thread> pushers;
    for (int t = 0; t < 2; ++t) {
        pushers.emplace_back([&] {
            std::vector<float> samples(960, 0.25f);
            for (int i = 0; i < 400; ++i) rig.player.push(samples.data(), 480);
        });
    }
    std::thread control([&] {
        for (int i = 0; i < 400; ++i) {
            rig.player.muted = (i % 3 == 0);
            rig.player.set_relayed(i % 50 < 25);
            const auto s = rig.player.stats();
            // The bound is the ring size, not the cap: a switch to direct audio can lower the cap
            // while the queue is still longer, until the next push trims it.
            EXPECT_LE(s.queued_ms, 250u);
            EXPECT_EQ(s.cap_ms, s.target_ms + 10);
        }
    });
    for (auto& p : pushers) p.join();
    control.join();
    // Set only after the pushers and the control thread have finished, so the device keeps pulling
    // for as long as they run.
    done = true;
    device.join();
    rig.player.stop();
    EXPECT_LE(rig.player.stats().queued_ms, rig.player.stats().cap_ms);
    EXPECT_EQ(rig.log.count_prefix("WasapiPlayer: stopped"), 1);
}

}  // namespace
}  // namespace tw
