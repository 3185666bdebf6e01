// The SDL2 backing against SDL's disk driver, which plays into a file at the
// device's real-time pace, and against a driver name that does not exist.
#include "platform/audio/audio_endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tw::audio {
namespace {

namespace fs = std::filesystem;

// Plays sound through the SDL backing into a file and checks what arrives there. The fixture makes
// a temporary directory and points SDL at its disk driver and an output file through environment
// variables. These have to be set before activate_default(), because the enumerator starts SDL's
// audio subsystem and the driver is chosen at that moment. From there a test goes from enumerator
// to endpoint to client, initializes the client and answers its event. The file is read back after
// the client is destroyed, since that closes the device.
class SdlAudio : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tw_sdl_audio_XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, so the string has to be
        // writable and holds the real directory afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        played_ = dir_ / "played.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", played_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        // The overload with an error code does not throw when the directory cannot be removed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Returns null when there is no endpoint, so callers assert on the result. The enumerator and
    // endpoint go away on return; the client keeps the SDL audio subsystem running through its own
    // shared reference.
    std::unique_ptr<AudioClient> activate_default() {
        std::shared_ptr<DeviceEnumerator> enumerator;
        EXPECT_EQ(create_device_enumerator(&enumerator), AudioResult::ok);
        std::unique_ptr<AudioEndpoint> endpoint;
        EXPECT_EQ(enumerator->get_default_render_endpoint(&endpoint), AudioResult::ok);
        if (!endpoint) return nullptr;
        std::unique_ptr<AudioClient> client;
        EXPECT_EQ(endpoint->activate(&client), AudioResult::ok);
        return client;
    }

    std::vector<float> read_played() const {
        std::ifstream in(played_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The division drops trailing bytes that do not fill a float: 10 bytes give 2 samples.
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    }

    fs::path dir_;
    fs::path played_;
};

constexpr std::uint32_t shared_flags = stream_flags::auto_convert_pcm | stream_flags::src_default_quality |
                                       stream_flags::event_callback | stream_flags::no_persist;

// Durations count units of 100 ns, so 100000 is 10 ms, and 480 frames in that time correspond to
// 48000 Hz.
TEST_F(SdlAudio, ExclusiveModeIsUnavailableAndSharedModeHasATenMillisecondBuffer) {
    auto client = activate_default();
    ASSERT_TRUE(client);
    std::int64_t period = 0, minimum = 0;
    EXPECT_EQ(client->get_device_period(&period, &minimum), AudioResult::ok);
    EXPECT_EQ(period, 100000);
    EXPECT_EQ(client->initialize(ShareMode::exclusive, stream_flags::event_callback, minimum, minimum, WaveFormat{}),
              AudioResult::exclusive_mode_not_allowed);
    EXPECT_EQ(code(AudioResult::exclusive_mode_not_allowed), 0x8889000Eu);

    WaveFormat pcm16;
    pcm16.bits_per_sample = 16;
    // A refused format leaves the client unopened, which is why the valid initialize below can
    // still succeed.
    EXPECT_EQ(client->initialize(ShareMode::shared, shared_flags, 100000, 0, pcm16), AudioResult::unsupported_format);

    ASSERT_EQ(client->initialize(ShareMode::shared, shared_flags, 100000, 0, WaveFormat{}), AudioResult::ok);
    EXPECT_EQ(client->initialize(ShareMode::shared, shared_flags, 100000, 0, WaveFormat{}),
              AudioResult::already_initialized);
    std::uint32_t frames = 0;
    ASSERT_EQ(client->get_buffer_size(&frames), AudioResult::ok);
    EXPECT_EQ(frames, 480u);
    // Starts at a value the call must overwrite, so an untouched output would be noticed.
    std::uint32_t padding = 99;
    ASSERT_EQ(client->get_current_padding(&padding), AudioResult::ok);
    EXPECT_EQ(padding, 0u);
    float* data = nullptr;
    EXPECT_EQ(client->get_buffer(481, &data), AudioResult::buffer_too_large);
}

// The device wakes the client once per period and plays exactly what was
// released, in order; a late client only ever causes silence, never repeats.
TEST_F(SdlAudio, WakesOncePerPeriodAndPlaysTheReleasedFramesInOrder) {
    auto client = activate_default();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->initialize(ShareMode::shared, shared_flags, 100000, 0, WaveFormat{}), AudioResult::ok);
    auto event = std::make_shared<AudioEvent>();
    ASSERT_EQ(client->set_event_handle(event), AudioResult::ok);
    std::uint32_t size = 0;
    ASSERT_EQ(client->get_buffer_size(&size), AudioResult::ok);
    // Nothing wakes the client before the stream starts.
    EXPECT_FALSE(event->wait(60));
    ASSERT_EQ(client->start(), AudioResult::ok);
    EXPECT_EQ(client->reset(), AudioResult::not_stopped);

    constexpr int periods = 30;
    std::uint32_t written = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int p = 0; p < periods; ++p) {
        ASSERT_TRUE(event->wait(1000)) << "no device wake-up in period " << p;
        std::uint32_t padding = 0;
        ASSERT_EQ(client->get_current_padding(&padding), AudioResult::ok);
        ASSERT_LE(padding, size);
        // Tops the buffer up to its capacity: with 480 frames of room and 100 still queued, 380
        // are written.
        const std::uint32_t frames = size - padding;
        if (frames == 0) continue;
        float* data = nullptr;
        ASSERT_EQ(client->get_buffer(frames, &data), AudioResult::ok);
        for (std::uint32_t f = 0; f < frames; ++f) {
            // A ramp from 0.001 to 0.997 that starts again after 997 frames. It is never zero, so
            // silence can be told from sound, and its length is no multiple of the 480-frame
            // buffer, so a repeated or lost buffer shows up as a wrong value.
            const float v = 0.001f * static_cast<float>(1 + (written + f) % 997);
            data[2 * f] = v;
            data[2 * f + 1] = -v;
        }
        ASSERT_EQ(client->release_buffer(frames, 0), AudioResult::ok);
        written += frames;
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // 30 periods of 10 ms: the device runs at its real pace, it does not spin.
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    ASSERT_EQ(client->stop(), AudioResult::ok);
    ASSERT_EQ(client->reset(), AudioResult::ok);
    std::uint32_t padding = 1;
    ASSERT_EQ(client->get_current_padding(&padding), AudioResult::ok);
    EXPECT_EQ(padding, 0u);
    client.reset();  // closes the device and its file

    const auto played = read_played();
    ASSERT_EQ(played.size() % 2, 0u);
    // Counts the frames that were not silent; the expected value follows from this count and not
    // from the position in the file.
    std::uint32_t next = 0;
    for (std::size_t i = 0; i + 1 < played.size(); i += 2) {
        if (played[i] == 0.0f && played[i + 1] == 0.0f) continue;  // silence before, after, or on a late period
        const float v = 0.001f * static_cast<float>(1 + next % 997);
        ASSERT_FLOAT_EQ(played[i], v) << "frame " << next << " out of order";
        ASSERT_FLOAT_EQ(played[i + 1], -v);
        ++next;
    }
    // All but what was still queued when the stream stopped was played.
    EXPECT_GE(next + size, written);
    // Without this lower bound a mostly silent file could pass: at 480 frames per buffer more than
    // 9600 frames must have been heard.
    EXPECT_GT(next, 20u * size);
}

TEST_F(SdlAudio, AnOutputThatCannotOpenFailsInitialize) {
    // The parent directory does not exist, so the driver cannot create its file. Activation still
    // works because the device is opened in initialize().
    setenv("SDL_DISKAUDIOFILE", (dir_ / "missing" / "played.raw").c_str(), 1);
    auto client = activate_default();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->initialize(ShareMode::shared, shared_flags, 100000, 0, WaveFormat{}),
              AudioResult::device_invalidated);
    EXPECT_EQ(client->start(), AudioResult::not_initialized);
}

TEST_F(SdlAudio, NoAudioDriverMeansNoDefaultOutput) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    std::shared_ptr<DeviceEnumerator> enumerator;
    // Creating the enumerator touches no driver; the unknown name is noticed when the default
    // endpoint is asked for.
    ASSERT_EQ(create_device_enumerator(&enumerator), AudioResult::ok);
    std::unique_ptr<AudioEndpoint> endpoint;
    EXPECT_EQ(enumerator->get_default_render_endpoint(&endpoint), AudioResult::not_found);
    EXPECT_FALSE(endpoint);
    EXPECT_EQ(code(AudioResult::not_found), 0x80070490u);
}

}  // namespace
}  // namespace tw::audio
