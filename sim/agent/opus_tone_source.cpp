/*
 * Generates a stereo sine and encodes it with libopus one packet at a time. Samples depend only on
 * the packet index and the spec, so source_pcm() can recreate the input of any packet while the
 * encoder keeps its own running state.
 */
#include "sim/agent/opus_tone_source.h"

#include <opus.h>

#include <cmath>
#include <numbers>

namespace tw::sim {

OpusToneSource::OpusToneSource(ToneSpec spec) : spec_(spec) {
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(sample_rate, channels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) {
        // Leaves encoder_ null, which makes ok() false and next_packet() return nothing.
        if (encoder_) opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
        return;
    }
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(spec_.bitrate));
    opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(spec_.inband_fec ? 1 : 0));
    opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(spec_.expected_loss_pct));
}

OpusToneSource::~OpusToneSource() {
    if (encoder_) opus_encoder_destroy(encoder_);
}

std::vector<float> OpusToneSource::source_pcm(std::uint32_t index) const {
    const int n = spec_.frame_samples;
    std::vector<float> pcm(static_cast<std::size_t>(n) * channels, 0.0f);
    if (static_cast<std::int64_t>(index) < spec_.silent_packets) return pcm;
    const double two_pi = 2.0 * std::numbers::pi;
    // The product is taken in 64 bits because index * 480 would wrap in 32 bits after about 8.9
    // million packets.
    for (int i = 0; i < n; ++i) {
        // Phase from the absolute sample number, so packets join seamlessly.
        const double t = static_cast<double>(static_cast<std::uint64_t>(index) * n + i) / sample_rate;
        pcm[2 * i] = spec_.amplitude * static_cast<float>(std::sin(two_pi * spec_.left_hz * t));
        pcm[2 * i + 1] = spec_.amplitude * static_cast<float>(std::sin(two_pi * spec_.right_hz * t));
    }
    return pcm;
}

std::vector<std::uint8_t> OpusToneSource::next_packet() {
    if (!encoder_) return {};
    const auto pcm = source_pcm(made_);
    std::vector<std::uint8_t> packet(1500);
    const int n = opus_encode_float(encoder_, pcm.data(), spec_.frame_samples, packet.data(),
                                    static_cast<opus_int32>(packet.size()));
    // Advances even when encoding fails, so later packets keep their place in time.
    ++made_;
    if (n < 0) return {};
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

bool opus_packet_can_carry_fec(const std::vector<std::uint8_t>& packet) {
    if (packet.empty()) return false;
    // The top five bits of the first byte: 0x78 gives 15 and passes, 0x80 gives 16 and does not.
    const int config = packet[0] >> 3;
    return config < 16;  // 0-11 SILK, 12-15 hybrid, 16-31 CELT
}

}  // namespace tw::sim
