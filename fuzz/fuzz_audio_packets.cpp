// Audio packets from the network, after opening: sequence numbers and Opus
// bytes go through gap bridging, the decoder and the player's ring.
// Input: records of [u32 sequence LE][u16 length LE][length bytes].
#include "media/audio_gap_bridge.h"
#include "media/opus_audio_decoder.h"
#include "media/wasapi_player.h"
#include "platform/audio/manual_audio_device.h"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;

    static tw::OpusAudioDecoder decoder;
    static const bool ready = decoder.initialize();
    static tw::WasapiPlayer player(std::make_shared<tw::audio::ManualAudioDevice>());
    static const bool playing = player.initialize();
    if (!ready || !playing) return 0;

    tw::AudioGapBridge bridge;
    std::size_t at = 0;
    while (size - at >= 6) {
        const std::uint32_t seq = data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) |
                                  (static_cast<std::uint32_t>(data[at + 3]) << 24);
        std::size_t length = data[at + 4] | (data[at + 5] << 8);
        at += 6;
        if (length > size - at) length = size - at;
        bridge.on_packet(seq, data + at, length, decoder,
                         [](const float* pcm, int frames) { player.push(pcm, frames); });
        at += length;
    }
    return 0;
}
