#pragma once
// Turns the session's Opus packets (48 kHz, stereo) into interleaved float
// samples; conceals a lost packet and decodes a packet's in-band forward
// error correction data, which restores the packet before it.
#include <cstddef>
#include <cstdint>
#include <mutex>

struct OpusDecoder;

namespace tw {

class OpusAudioDecoder {
public:
    OpusAudioDecoder() = default;
    ~OpusAudioDecoder();
    OpusAudioDecoder(const OpusAudioDecoder&) = delete;
    OpusAudioDecoder& operator=(const OpusAudioDecoder&) = delete;

    // Creates the decoder for 48000 Hz and 2 channels (a previous one is destroyed first).
    bool initialize();
    // Frames decoded per channel, 0 on error or when not initialized.
    int decode(const std::uint8_t* packet, std::size_t length, float* pcm, int max_frames);
    // Packet-loss concealment of one lost packet of `frames` frames.
    int conceal(float* pcm, int frames);
    // The packet before `packet`, rebuilt from its forward error correction data.
    int decode_fec(const std::uint8_t* packet, std::size_t length, float* pcm, int frames);
    void shutdown();

    bool initialized() const;

private:
    mutable std::mutex mutex_;
    OpusDecoder* state_ = nullptr;
    std::int32_t sample_rate_ = 48000;
    std::int32_t channels_ = 2;
    bool initialized_ = false;
};

}  // namespace tw
