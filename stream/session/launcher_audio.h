#pragma once
// The Launcher's audio path: the Opus decoder, the player, the audio
// decryption, the parity buffer and the audio socket, and the state the audio
// mutex guards. Owned by the Launcher; built by its audio pipeline start on
// the connecting thread before any thread that uses it exists.
#include <cstdint>
#include <memory>
#include <mutex>

#include "media/audio_arrival_stats.h"
#include "media/audio_gap_bridge.h"
#include "media/opus_audio_decoder.h"
#include "media/wasapi_player.h"
#include "platform/audio/audio_endpoint.h"
#include "transport/audio_fec_buffer.h"
#include "transport/decryption.h"
#include "transport/udp_receiver.h"

namespace tw {

struct LauncherAudio {
    std::shared_ptr<audio::DeviceEnumerator> output;  // null: this machine's default output

    std::unique_ptr<OpusAudioDecoder> decoder;
    std::unique_ptr<WasapiPlayer> player;
    std::unique_ptr<Decryption> decryption;
    std::unique_ptr<AudioFecBuffer> fec;
    std::unique_ptr<UdpReceiver> socket;
    bool parity_active = false;

    // Serialises decoding and playing, the parity buffer, the arrival
    // statistics and the sequence state of the path without parity.
    std::mutex mutex;
    AudioGapBridge bridge;
    AudioArrivalStats arrival;

    std::uint64_t last_stats_check_us = 0;  // run loop only

    bool fec_ready() const { return fec && fec->enabled && fec->conceal && fec->decode && fec->play; }
};

}  // namespace tw
