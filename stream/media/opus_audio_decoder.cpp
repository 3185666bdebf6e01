/*
 * Keeps one libopus decoder state behind a mutex and feeds it packets, losses and error correction
 * data. Decoding works only between initialize and shutdown; outside that span the decoding calls
 * return 0. libopus carries its prediction from call to call, so the calls must follow stream
 * order. A negative libopus result is logged and also becomes 0.
 */
#include "media/opus_audio_decoder.h"

#include <opus.h>
#include <spdlog/spdlog.h>

#include <limits>

namespace tw {
namespace {

// Opus takes the packet length as a 32-bit count.
opus_int32 packet_length(std::size_t length) {
    // Clamped before the cast, since a length such as 2147483648 does not fit the signed 32-bit
    // type.
    return length > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())
               ? std::numeric_limits<opus_int32>::max()
               : static_cast<opus_int32>(length);
}

}  // namespace

OpusAudioDecoder::~OpusAudioDecoder() {
    std::lock_guard lock(mutex_);
    if (state_) opus_decoder_destroy(state_);
    state_ = nullptr;
}

bool OpusAudioDecoder::initialize() {
    std::lock_guard lock(mutex_);
    if (initialized_) {
        opus_decoder_destroy(state_);
        state_ = nullptr;
        initialized_ = false;
    }
    sample_rate_ = 48000;
    channels_ = 2;
    int error = OPUS_OK;
    state_ = opus_decoder_create(sample_rate_, channels_, &error);
    if (error != OPUS_OK || state_ == nullptr) {
        spdlog::error("OpusAudioDecoder: opus_decoder_create failed: {}", opus_strerror(error));
        if (state_) opus_decoder_destroy(state_);
        state_ = nullptr;
        return false;
    }
    initialized_ = true;
    spdlog::info("OpusAudioDecoder: initialized ({}Hz, {}ch)", sample_rate_, channels_);
    return true;
}

int OpusAudioDecoder::decode(const std::uint8_t* packet, std::size_t length, float* pcm, int max_frames) {
    std::lock_guard lock(mutex_);
    if (!initialized_) return 0;
    // max_frames counts samples per channel, so pcm must hold twice as many floats: 5760 frames
    // need 11520.
    const int n = opus_decode_float(state_, packet, packet_length(length), pcm, max_frames, 0);
    if (n < 0) {
        spdlog::warn("OpusAudioDecoder: decode error: {}", opus_strerror(n));
        return 0;
    }
    return n;
}

int OpusAudioDecoder::conceal(float* pcm, int frames) {
    std::lock_guard lock(mutex_);
    if (!initialized_) return 0;
    // A null packet makes libopus extrapolate from its past output; frames must be a multiple of
    // 2.5 ms, 120 at 48 kHz.
    const int n = opus_decode_float(state_, nullptr, 0, pcm, frames, 0);
    if (n < 0) {
        spdlog::trace("OpusAudioDecoder: PLC error: {}", opus_strerror(n));
        return 0;
    }
    return n;
}

int OpusAudioDecoder::decode_fec(const std::uint8_t* packet, std::size_t length, float* pcm, int frames) {
    std::lock_guard lock(mutex_);
    if (!initialized_) return 0;
    // The final 1 selects the error correction data, so frames must be the lost packet's duration.
    // The packet itself still has to go through decode afterwards.
    const int n = opus_decode_float(state_, packet, packet_length(length), pcm, frames, 1);
    if (n < 0) {
        spdlog::trace("OpusAudioDecoder: FEC decode error: {}", opus_strerror(n));
        return 0;
    }
    return n;
}

void OpusAudioDecoder::shutdown() {
    std::lock_guard lock(mutex_);
    if (!initialized_) return;
    opus_decoder_destroy(state_);
    state_ = nullptr;
    initialized_ = false;
    spdlog::info("OpusAudioDecoder: shutdown");
}

bool OpusAudioDecoder::initialized() const {
    std::lock_guard lock(mutex_);
    return initialized_;
}

}  // namespace tw
