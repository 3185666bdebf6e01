#include "sim/agent/opus_tone_source.h"
#include "sim/agent/tone_analysis.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>

namespace tw::sim {
namespace {

std::vector<float> sine(double hz, float amplitude, std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
    return out;
}

TEST(ToneAnalysis, MeasuresFrequencyAndLevelOfAKnownSine) {
    const auto s = sine(1000.0, 0.5f, 4800);
    EXPECT_NEAR(goertzel_power(s, 1000.0, 48000), 0.125, 0.005);  // A*A/2
    EXPECT_LT(goertzel_power(s, 1500.0, 48000), 0.001);
    EXPECT_DOUBLE_EQ(dominant_frequency(s, 48000, 100, 5000, 10), 1000.0);
    EXPECT_NEAR(rms(s), 0.5 / std::sqrt(2.0), 0.002);
    EXPECT_EQ(first_above(s, 0.4f), 8u);  // asin(0.8) / (2*pi*1000/48000) = 7.08 samples
    EXPECT_EQ(channel_of({1, -1, 2, -2}, 1, 2), (std::vector<float>{-1, -2}));
    EXPECT_EQ(slice({1, 2, 3}, 1, 9), (std::vector<float>{2, 3}));
}

// A player that ran dry for 5 ms shifts the rest of the tone by half a cycle of
// 1500 Hz: over the whole second the strongest frequency moves off, while the
// tone's steady frequency (the median of its 100 ms pieces) stays exact.
TEST(ToneAnalysis, SteadyFrequencyHoldsAcrossAMomentOfSilence) {
    const std::size_t half = 28800, gap = 240;
    for (const double hz : {1000.0, 1500.0}) {
        auto s = sine(hz, 0.5f, half);
        s.insert(s.end(), gap, 0.0f);
        const auto rest = sine(hz, 0.5f, 2 * half);
        s.insert(s.end(), rest.begin() + static_cast<std::ptrdiff_t>(half), rest.end());
        s.resize(2 * half);  // the 1.2 s the playback tests measure
        EXPECT_DOUBLE_EQ(steady_frequency(s, 48000, 100, 6000, 5), hz);
        if (hz == 1500.0) {
            EXPECT_NE(dominant_frequency(s, 48000, 100, 6000, 5), hz);
        }
    }
}

// The packets are real Opus that libopus decodes back to the tone, one
// 10 ms frame each, in a mode that carries in-band FEC.
TEST(OpusToneSource, PacketsDecodeToTheToneOnEachChannel) {
    ToneSpec spec;
    spec.left_hz = 1000.0;
    spec.right_hz = 1500.0;
    spec.silent_packets = 5;
    OpusToneSource source(spec);
    ASSERT_TRUE(source.ok());

    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<float> played;
    for (int p = 0; p < 60; ++p) {
        const auto packet = source.next_packet();
        ASSERT_FALSE(packet.empty());
        ASSERT_LE(packet.size(), 1146u);
        if (p >= spec.silent_packets) {
            EXPECT_TRUE(opus_packet_can_carry_fec(packet)) << "packet " << p;
        }
        EXPECT_EQ(opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), 48000), 480);
        float pcm[960];
        ASSERT_EQ(opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm, 480, 0), 480);
        played.insert(played.end(), pcm, pcm + 960);
    }
    opus_decoder_destroy(decoder);
    EXPECT_EQ(source.packets_made(), 60u);

    const auto left = channel_of(played, 0, 2);
    const auto right = channel_of(played, 1, 2);
    EXPECT_LT(rms(slice(left, 0, 5 * 480 - 200)), 0.01);  // the silent lead-in
    const auto l = slice(left, 20 * 480, 60 * 480);
    const auto r = slice(right, 20 * 480, 60 * 480);
    EXPECT_NEAR(dominant_frequency(l, 48000, 200, 4000, 10), 1000.0, 10.0);
    EXPECT_NEAR(dominant_frequency(r, 48000, 200, 4000, 10), 1500.0, 10.0);
    EXPECT_NEAR(rms(l), 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(rms(r), 0.5 / std::sqrt(2.0), 0.05);
}

TEST(OpusToneSource, SourcePcmIsTheToneAfterTheLeadIn) {
    ToneSpec spec;
    spec.silent_packets = 2;
    OpusToneSource source(spec);
    EXPECT_EQ(source.source_pcm(1), std::vector<float>(960, 0.0f));
    const auto pcm = source.source_pcm(2);
    ASSERT_EQ(pcm.size(), 960u);
    // Sample 960 of the stream: sin(2*pi*1000*960/48000) = sin(40*pi) = 0, then rising.
    EXPECT_NEAR(pcm[0], 0.0f, 1e-4);
    EXPECT_GT(pcm[2], 0.0f);
    EXPECT_FLOAT_EQ(pcm[2], pcm[3]);  // same tone on both channels
}

}  // namespace
}  // namespace tw::sim
