// The decoder against real Opus packets of a known tone (the agent simulator's encoder).
#include "media/opus_audio_decoder.h"

#include "sim/agent/opus_tone_source.h"
#include "sim/agent/tone_analysis.h"
#include "testing/media_test_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw {
namespace {

using testing::CapturedLog;

// One source yields all the packets, so they form a continuous stream and have to be decoded in
// this order.
std::vector<std::vector<std::uint8_t>> make_packets(sim::ToneSpec spec, int count) {
    sim::OpusToneSource source(spec);
    std::vector<std::vector<std::uint8_t>> packets;
    for (int i = 0; i < count; ++i) packets.push_back(source.next_packet());
    return packets;
}

// The samples are interleaved, so 480 frames means reading 960 floats from pcm.
std::vector<float> left(const float* pcm, int frames) {
    return sim::channel_of(std::vector<float>(pcm, pcm + 2 * frames), 0, 2);
}

TEST(OpusAudioDecoder, NothingIsDecodedBeforeInitialize) {
    CapturedLog log;
    OpusAudioDecoder decoder;
    const auto packets = make_packets({}, 2);
    // 5760 frames are 120 ms at 48 kHz, the longest duration an Opus packet can have; the factor 2
    // is for the channels.
    float pcm[5760 * 2];
    EXPECT_EQ(decoder.decode(packets[0].data(), packets[0].size(), pcm, 5760), 0);
    EXPECT_EQ(decoder.conceal(pcm, 480), 0);
    EXPECT_EQ(decoder.decode_fec(packets[1].data(), packets[1].size(), pcm, 480), 0);
    decoder.shutdown();
    // Calls without a decoder, shutdown included, return early and write no log line.
    EXPECT_TRUE(log.lines().empty());
}

TEST(OpusAudioDecoder, DecodesRealPacketsToTheTone) {
    CapturedLog log;
    sim::ToneSpec spec;
    spec.left_hz = 1000.0;
    spec.right_hz = 1500.0;
    const auto packets = make_packets(spec, 40);

    OpusAudioDecoder decoder;
    ASSERT_TRUE(decoder.initialize());
    EXPECT_TRUE(log.has("OpusAudioDecoder: initialized (48000Hz, 2ch)"));
    // A second initialize replaces the decoder and starts afresh.
    ASSERT_TRUE(decoder.initialize());
    EXPECT_EQ(log.count("OpusAudioDecoder: initialized (48000Hz, 2ch)"), 2);

    std::vector<float> played;
    float pcm[5760 * 2];
    for (const auto& p : packets) {
        ASSERT_EQ(decoder.decode(p.data(), p.size(), pcm, 5760), 480);
        // 480 frames of two channels are 960 floats; the rest of pcm is not part of this packet.
        played.insert(played.end(), pcm, pcm + 960);
    }
    // The 40 packets give 40 * 480 = 19200 frames per channel. The first 4800, which are ten
    // packets or 100 ms, are left out so that the codec's start does not disturb the measurement.
    const auto l = sim::slice(sim::channel_of(played, 0, 2), 4800, 19200);
    const auto r = sim::slice(sim::channel_of(played, 1, 2), 4800, 19200);
    EXPECT_NEAR(sim::dominant_frequency(l, 48000, 200, 4000, 10), 1000.0, 10.0);
    EXPECT_NEAR(sim::dominant_frequency(r, 48000, 200, 4000, 10), 1500.0, 10.0);
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.3536.
    EXPECT_NEAR(sim::rms(l), 0.3536, 0.03);

    decoder.shutdown();
    EXPECT_TRUE(log.has("OpusAudioDecoder: shutdown"));
    decoder.shutdown();
    // The count stays at 1 because the second shutdown finds nothing initialized and returns
    // before logging.
    EXPECT_EQ(log.count("OpusAudioDecoder: shutdown"), 1);
    EXPECT_EQ(decoder.decode(packets[0].data(), packets[0].size(), pcm, 5760), 0);
}

TEST(OpusAudioDecoder, ErrorsGiveNoFramesAndALogLine) {
    CapturedLog log;
    OpusAudioDecoder decoder;
    ASSERT_TRUE(decoder.initialize());
    const auto packets = make_packets({}, 2);
    float pcm[5760 * 2];

    // Code-3 packet that declares zero frames.
    const std::uint8_t malformed[] = {0xFB, 0x00};
    EXPECT_EQ(decoder.decode(malformed, sizeof malformed, pcm, 5760), 0);
    EXPECT_TRUE(log.has("OpusAudioDecoder: decode error: corrupted stream"));

    // The packet holds 480 frames but the call allows only 120, so libopus refuses it although pcm
    // itself is large enough.
    EXPECT_EQ(decoder.decode(packets[0].data(), packets[0].size(), pcm, 120), 0);
    EXPECT_TRUE(log.has("OpusAudioDecoder: decode error: buffer too small"));

    // 100 samples is no multiple of 2.5 ms.
    EXPECT_EQ(decoder.conceal(pcm, 100), 0);
    EXPECT_TRUE(log.has("OpusAudioDecoder: PLC error: invalid argument"));
    // Error correction output obeys the same 2.5 ms rule as concealment, so 100 frames fail even
    // with a valid packet.
    EXPECT_EQ(decoder.decode_fec(packets[1].data(), packets[1].size(), pcm, 100), 0);
    EXPECT_TRUE(log.has("OpusAudioDecoder: FEC decode error: invalid argument"));

    // The stream goes on after errors.
    EXPECT_EQ(decoder.decode(packets[1].data(), packets[1].size(), pcm, 5760), 480);
}

// The tone starts in packet 20, which is lost: the next packet's in-band FEC
// brings its audio back, where concealment can only continue the silence.
TEST(OpusAudioDecoder, FecOfTheNextPacketRestoresALostPacket) {
    sim::ToneSpec spec;
    spec.silent_packets = 20;
    const auto packets = make_packets(spec, 24);
    // Without this precondition, a failure further down could merely mean that packet 21 had no
    // correction data to offer.
    ASSERT_TRUE(sim::opus_packet_can_carry_fec(packets[21]));

    // All three decoders take packets 0 to 19 alike and so reach the same state. They differ only
    // in how they fill the place of packet 20: by decoding it, by using packet 21's correction
    // data, or by concealment.
    OpusAudioDecoder reference, with_fec, with_plc;
    ASSERT_TRUE(reference.initialize());
    ASSERT_TRUE(with_fec.initialize());
    ASSERT_TRUE(with_plc.initialize());
    float ref[5760 * 2], fec[5760 * 2], plc[5760 * 2];
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(reference.decode(packets[i].data(), packets[i].size(), ref, 5760), 480);
        ASSERT_EQ(with_fec.decode(packets[i].data(), packets[i].size(), fec, 5760), 480);
        ASSERT_EQ(with_plc.decode(packets[i].data(), packets[i].size(), plc, 5760), 480);
    }
    ASSERT_EQ(reference.decode(packets[20].data(), packets[20].size(), ref, 5760), 480);
    // Packet 21 goes in, but the 480 frames that come out belong to packet 20.
    ASSERT_EQ(with_fec.decode_fec(packets[21].data(), packets[21].size(), fec, 480), 480);
    ASSERT_EQ(with_plc.conceal(plc, 480), 480);

    const double ref_level = sim::rms(left(ref, 480));
    ASSERT_GT(ref_level, 0.2);
    // The correction data is a coarser copy of the audio, so its level may differ by 35 percent.
    EXPECT_NEAR(sim::rms(left(fec, 480)), ref_level, 0.35 * ref_level);
    double error = 0.0, energy = 0.0;
    // Equal level does not prove equal audio, so the waveforms are compared too, over 480 * 2
    // interleaved floats. Pure silence would give an error equal to the energy, a ratio of 1, and
    // fail the 0.25 limit.
    for (int i = 0; i < 960; ++i) {
        error += (fec[i] - ref[i]) * (fec[i] - ref[i]);
        energy += ref[i] * ref[i];
    }
    EXPECT_LT(error, 0.25 * energy) << "FEC audio does not follow the lost packet";
    EXPECT_LT(sim::rms(left(plc, 480)), 0.02);

    // Packet 21 itself decodes normally after its FEC was used.
    ASSERT_EQ(with_fec.decode(packets[21].data(), packets[21].size(), fec, 5760), 480);
    // The tone is present in packet 21 as well, so a clear level shows that decode_fec did not use
    // the packet up.
    EXPECT_GT(sim::rms(left(fec, 480)), 0.2);
}

// The counterpart to concealment after silence: with 30 packets of tone behind it, the decoder has
// a pitch to carry on.
TEST(OpusAudioDecoder, ConcealmentContinuesASteadyTone) {
    const auto packets = make_packets({}, 30);
    OpusAudioDecoder decoder;
    ASSERT_TRUE(decoder.initialize());
    float pcm[5760 * 2];
    for (const auto& p : packets) ASSERT_EQ(decoder.decode(p.data(), p.size(), pcm, 5760), 480);
    ASSERT_EQ(decoder.conceal(pcm, 480), 480);
    const auto l = left(pcm, 480);
    EXPECT_GT(sim::rms(l), 0.1);
    // Only 10 ms are available, about ten periods of 1000 Hz, so the frequency is measured less
    // finely and the tolerance is 100 Hz instead of 10.
    EXPECT_NEAR(sim::dominant_frequency(l, 48000, 200, 4000, 50), 1000.0, 100.0);
}

}  // namespace
}  // namespace tw
