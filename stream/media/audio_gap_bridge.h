#pragma once
// The audio path without parity: every 10 ms packet is decoded on arrival.
// A short gap in the sequence numbers is bridged before the packet plays:
// Opus concealment for all lost frames but the last, and for the last one
// (the frame right before this packet) the packet's own in-band forward
// error correction data. Packets at or behind the last one are dropped.
#include "media/opus_audio_decoder.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tw {

class AudioGapBridge {
public:
    using PlayFn = std::function<void(const float* pcm, int frames)>;

    // Room for the largest Opus frame, 120 ms at 48 kHz, per channel.
    static constexpr int max_frame_samples = 5760;
    static constexpr int channels = 2;
    // Gaps are bridged for at most 60 ms of lost audio.
    static constexpr int max_bridged_samples = 2880;
    // A packet up to this far behind the last one is late; farther back is a new start.
    static constexpr std::int32_t late_window = 999;

    struct Outcome {
        bool late = false;          // behind the last packet: not played
        std::uint32_t concealed = 0;  // lost frames bridged before this packet
        int decoded_frames = 0;     // frames per channel of this packet's own audio (0: nothing played)
    };

    // Samples per channel of the last decoded packet when that is an Opus
    // frame size, else 480: the length of a bridged frame.
    int frame_samples() const;

    Outcome on_packet(std::uint32_t sequence, const std::uint8_t* packet, std::size_t length,
                      OpusAudioDecoder& decoder, const PlayFn& play);

    void reset();

private:
    bool has_last_ = false;
    std::uint32_t last_seq_ = 0;
    int frame_samples_ = 480;
};

}  // namespace tw
