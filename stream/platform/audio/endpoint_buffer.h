#pragma once
// The endpoint buffer shared by the layer's backings: the application writes
// whole frames through get_buffer/release_buffer, the device drains them in
// order, and the padding is what was written but not yet drained.
#include "platform/audio/audio_endpoint.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace tw::audio {

// The period a client gets when it asks for none: 10 ms.
inline constexpr std::int64_t default_device_period = hns_per_second / 100;

// Only interleaved 32-bit float is carried; the backing converts for the device.
AudioResult check_format(const WaveFormat& format);

// Whole frames that hold `duration` (100-ns units) at `rate`, rounded up.
std::uint32_t frames_for_duration(std::int64_t duration, std::uint32_t rate);

class EndpointBuffer {
public:
    // Sizes the buffer (in frames) and empties it.
    void configure(std::uint32_t capacity_frames, std::uint16_t channels);
    std::uint32_t capacity_frames() const;
    std::uint16_t channels() const { return channels_; }
    std::uint32_t padding() const;

    AudioResult get_buffer(std::uint32_t frames, float** data);
    AudioResult release_buffer(std::uint32_t frames, std::uint32_t flags);

    // Device side: moves up to `frames` frames into dst and fills the rest of
    // the period with silence; gives the number of frames that came from the buffer.
    std::uint32_t drain(float* dst, std::uint32_t frames);

    // Drops everything written (the client's reset).
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<float> ring_;
    // Written by the application between get_buffer and release_buffer only.
    std::vector<float> staging_;
    std::uint32_t capacity_ = 0;
    std::uint16_t channels_ = 0;
    std::uint32_t read_frame_ = 0;
    std::uint32_t padding_ = 0;
    bool pending_ = false;
    std::uint32_t pending_frames_ = 0;
};

}  // namespace tw::audio
