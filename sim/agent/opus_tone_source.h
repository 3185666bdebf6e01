#pragma once
// The agent's sound for tests: a known stereo tone encoded with libopus the
// way the agent sends it (48 kHz, stereo, one packet per 10 ms, in-band
// forward error correction on), so the engine decodes real Opus packets and
// a test can check what was played against what was sent.
#include <cstdint>
#include <vector>

struct OpusEncoder;

namespace tw::sim {

struct ToneSpec {
    double left_hz = 1000.0;
    double right_hz = 1000.0;
    float amplitude = 0.5f;       // peak, of full scale
    int silent_packets = 0;       // leading packets of silence before the tone starts
    int frame_samples = 480;      // per channel per packet (10 ms)
    int bitrate = 128000;         // stereo stays wide at this rate
    bool inband_fec = true;
    int expected_loss_pct = 20;   // what the encoder plans its FEC for
};

class OpusToneSource {
public:
    static constexpr int sample_rate = 48000;
    static constexpr int channels = 2;

    explicit OpusToneSource(ToneSpec spec = {});
    ~OpusToneSource();
    OpusToneSource(const OpusToneSource&) = delete;
    OpusToneSource& operator=(const OpusToneSource&) = delete;

    bool ok() const { return encoder_ != nullptr; }
    const ToneSpec& spec() const { return spec_; }

    // The next packet; packet i carries samples i * frame_samples onward.
    std::vector<std::uint8_t> next_packet();
    // The interleaved samples that went into packet `index`.
    std::vector<float> source_pcm(std::uint32_t index) const;
    std::uint32_t packets_made() const { return made_; }

private:
    ToneSpec spec_;
    OpusEncoder* encoder_ = nullptr;
    std::uint32_t made_ = 0;
};

// Opus packets whose TOC names a SILK or hybrid mode carry the low band that
// in-band forward error correction protects; CELT-only packets carry none.
bool opus_packet_can_carry_fec(const std::vector<std::uint8_t>& packet);

}  // namespace tw::sim
