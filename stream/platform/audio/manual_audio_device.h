#pragma once
// A second backing of the audio output layer whose device periods are driven
// by the test: pull() is one period of the device (drain the endpoint buffer,
// then wake the client), so a player's playback thread can be stepped period
// by period without a sound card and without sleeping.
#include "platform/audio/audio_endpoint.h"
#include "platform/audio/endpoint_buffer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tw::audio {

struct ManualAudioDeviceOptions {
    bool has_output = true;                  // false: no default output device
    bool allow_exclusive = false;            // accept exclusive mode (SDL never does)
    AudioResult initialize_result = AudioResult::ok;  // forced result of a shared-mode initialize
    AudioResult start_result = AudioResult::ok;
};

class ManualAudioDevice final : public DeviceEnumerator {
public:
    explicit ManualAudioDevice(ManualAudioDeviceOptions options = {});
    ~ManualAudioDevice() override;

    AudioResult get_default_render_endpoint(std::unique_ptr<AudioEndpoint>* endpoint) override;

    // One device period of `frames` frames: what the device played (silence
    // where the endpoint buffer ran dry); the client's event is set afterwards.
    std::vector<float> pull(std::uint32_t frames);
    // Waits until the client has released `count` buffers in total.
    bool wait_for_releases(std::uint64_t count, std::chrono::milliseconds timeout);
    // One period seen from the client's side: wake it, wait until it has
    // asked for a buffer and (unless that failed) released it, then play the
    // whole endpoint buffer. Empty when the client did not answer in time.
    std::optional<std::vector<float>> run_period(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Makes the next `count` get_buffer calls fail.
    void fail_next_get_buffer(int count);

    std::uint64_t releases() const;
    std::uint64_t get_buffer_calls() const;
    std::uint32_t padding() const;
    std::uint32_t buffer_frames() const;
    bool initialized() const;
    bool running() const;
    ShareMode mode() const;
    std::uint32_t stream_flags() const;
    std::int64_t buffer_duration() const;
    int starts() const;
    int stops() const;
    int resets() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tw::audio
