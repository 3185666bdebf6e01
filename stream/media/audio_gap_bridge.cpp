/*
 * Fills short gaps in the audio sequence so that play gets the made-up frames before the packet
 * that follows them. on_packet() compares each number with the last accepted one, drops late
 * packets, bridges what is missing and then decodes the packet itself. The length of that packet
 * sets the frame length for the next gap.
 */
#include "media/audio_gap_bridge.h"

#include "media/opus_frame_size.h"

#include <algorithm>

namespace tw {

int AudioGapBridge::frame_samples() const {
    return is_valid_opus_frame_size(frame_samples_) ? frame_samples_ : 480;
}

AudioGapBridge::Outcome AudioGapBridge::on_packet(std::uint32_t sequence, const std::uint8_t* packet,
                                                  std::size_t length, OpusAudioDecoder& decoder,
                                                  const PlayFn& play) {
    Outcome outcome;
    const int fs = frame_samples();
    // The limit in frames follows the frame length: 2880 / 480 = 6, but 2880 / 960 = 3.
    const std::uint32_t fit = static_cast<std::uint32_t>(std::max(1, max_bridged_samples / fs));

    std::uint32_t lost = 0;
    if (has_last_) {
        const auto d = static_cast<std::int32_t>(sequence - last_seq_);
        if (d >= -late_window && d <= 0) {
            outcome.late = true;
            return outcome;
        }
        // A larger jump, or one far back, restarts the sequence without concealment.
        if (d > 1 && static_cast<std::uint32_t>(d - 1) <= fit) lost = static_cast<std::uint32_t>(d - 1);
    }
    has_last_ = true;
    last_seq_ = sequence;

    // Lives on the receiving thread's stack, like every decode buffer of this path.
    float pcm[max_frame_samples * channels];
    if (lost > 0) {
        for (std::uint32_t i = 0; i + 1 < lost; ++i) {
            const int k = decoder.conceal(pcm, fs);
            if (k > 0) play(pcm, k);
        }
        // Must run before decode(): the Opus decoder carries state from frame to frame, and this
        // frame is the earlier one.
        const int k = decoder.decode_fec(packet, length, pcm, fs);
        if (k > 0) play(pcm, k);
        outcome.concealed = lost;
    }

    const int k = decoder.decode(packet, length, pcm, max_frame_samples);
    if (k > 0) {
        frame_samples_ = k;
        play(pcm, k);
        outcome.decoded_frames = k;
    }
    return outcome;
}

void AudioGapBridge::reset() {
    has_last_ = false;
    last_seq_ = 0;
    frame_samples_ = 480;
}

}  // namespace tw
