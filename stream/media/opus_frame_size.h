#pragma once
// Opus frame sizes at 48 kHz: 2.5, 5, 10, 20, 40 and 60 ms per channel.
namespace tw {

constexpr bool is_valid_opus_frame_size(int samples) {
    return samples == 120 || samples == 240 || samples == 480 || samples == 960 || samples == 1920 ||
           samples == 2880;
}

}  // namespace tw
