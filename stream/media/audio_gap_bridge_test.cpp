// Gap bridging on the audio path without parity, with real Opus packets.
#include "media/audio_gap_bridge.h"

#include "media/opus_frame_size.h"
#include "sim/agent/opus_tone_source.h"
#include "sim/agent/tone_analysis.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tw {
namespace {

// What was handed to the player, one entry per play call.
struct Played {
    int frames;
    double level;  // RMS of the left channel
};

class Rig {
public:
    explicit Rig(sim::ToneSpec spec = {}) : source_(spec) { EXPECT_TRUE(decoder_.initialize()); }

    // The packet the agent sent with this sequence number (the tone runs from sequence `first_`).
    const std::vector<std::uint8_t>& packet(std::uint32_t seq) {
        auto it = packets_.find(seq);
        if (it == packets_.end()) it = packets_.emplace(seq, source_.next_packet()).first;
        return it->second;
    }

    AudioGapBridge::Outcome receive(std::uint32_t seq) {
        const auto& p = packet(seq);
        return bridge_.on_packet(seq, p.data(), p.size(), decoder_, [this](const float* pcm, int frames) {
            played_.push_back({frames, sim::rms(sim::channel_of(std::vector<float>(pcm, pcm + 2 * frames), 0, 2))});
        });
    }

    // Generates the packets of sequences [from, to) in order, so encoding follows the sequence.
    void make(std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t s = from; s != to; ++s) packet(s);
    }

    std::vector<Played>& played() { return played_; }
    AudioGapBridge& bridge() { return bridge_; }

private:
    sim::OpusToneSource source_;
    OpusAudioDecoder decoder_;
    AudioGapBridge bridge_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> packets_;
    std::vector<Played> played_;
};

struct GapCase {
    std::string name;
    int frame_samples;
    std::uint32_t first;
    std::uint32_t second;
    bool late;
    std::uint32_t concealed;
    int plays;  // play calls for the second packet
    friend void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }
};

class GapTable : public ::testing::TestWithParam<GapCase> {};

TEST_P(GapTable, BridgesOnlyShortGaps) {
    const auto& c = GetParam();
    sim::ToneSpec spec;
    spec.frame_samples = c.frame_samples;
    Rig rig(spec);
    // Encode every packet in sequence order, whatever arrives.
    const std::uint32_t lo = std::min(c.first, c.second);
    const std::uint32_t hi = std::max(c.first, c.second);
    if (hi - lo < 2000) rig.make(lo, hi + 1);

    const auto first = rig.receive(c.first);
    EXPECT_FALSE(first.late);
    EXPECT_EQ(first.concealed, 0u);
    EXPECT_EQ(first.decoded_frames, c.frame_samples);
    rig.played().clear();

    const auto second = rig.receive(c.second);
    EXPECT_EQ(second.late, c.late);
    EXPECT_EQ(second.concealed, c.concealed);
    EXPECT_EQ(second.decoded_frames, c.late ? 0 : c.frame_samples);
    ASSERT_EQ(static_cast<int>(rig.played().size()), c.plays);
    for (const auto& p : rig.played()) EXPECT_EQ(p.frames, c.frame_samples);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, GapTable,
    ::testing::Values(GapCase{"next", 480, 100, 101, false, 0, 1},
                      GapCase{"two_lost_conceal_then_fec", 480, 100, 103, false, 2, 3},
                      GapCase{"one_lost_fec_only", 480, 100, 102, false, 1, 2},
                      GapCase{"six_lost_is_the_limit", 480, 100, 107, false, 6, 7},
                      GapCase{"seven_lost_restarts", 480, 100, 108, false, 0, 1},
                      GapCase{"repeat_is_late", 480, 100, 100, true, 0, 0},
                      GapCase{"behind_is_late", 480, 100, 99, true, 0, 0},
                      GapCase{"999_behind_is_late", 480, 1100, 101, true, 0, 0},
                      GapCase{"1000_behind_restarts", 480, 1100, 100, false, 0, 1},
                      GapCase{"wraps_around_zero", 480, 0xFFFFFFFFu, 1, false, 1, 2},
                      GapCase{"20ms_three_lost_bridged", 960, 100, 104, false, 3, 4},
                      GapCase{"20ms_four_lost_restarts", 960, 100, 105, false, 0, 1},
                      GapCase{"60ms_one_lost_fec_only", 2880, 100, 102, false, 1, 2},
                      GapCase{"60ms_two_lost_restarts", 2880, 100, 103, false, 0, 1}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return info.param.name; });

// The tone starts at sequence 102; 101 and 102 are lost and 103 arrives: 101
// is concealed (silence, like the audio before it), 102 comes back from 103's
// forward error correction with the tone, then 103 plays.
TEST(AudioGapBridge, ConcealsThenRepairsTheFrameBeforeThePacketFromItsFec) {
    sim::ToneSpec spec;
    spec.silent_packets = 102;
    Rig rig(spec);
    rig.make(0, 104);
    for (std::uint32_t s = 90; s <= 100; ++s) ASSERT_EQ(rig.receive(s).decoded_frames, 480);
    rig.played().clear();

    const auto outcome = rig.receive(103);
    EXPECT_EQ(outcome.concealed, 2u);
    ASSERT_EQ(rig.played().size(), 3u);
    // The codec's look-ahead puts only part of the tone into its first packet
    // (about 0.2 RMS without loss); FEC carries the low band of it.
    EXPECT_LT(rig.played()[0].level, 0.02) << "concealment of 101";
    EXPECT_GT(rig.played()[1].level, 0.08) << "FEC of 102";
    EXPECT_GT(rig.played()[2].level, 0.1) << "103 itself";
}

// A steady tone with three packets lost: the first two are concealed, which
// carries the tone on, and the third comes from the arriving packet's FEC.
TEST(AudioGapBridge, ALongerGapIsConcealedWithTheToneCarriedOn) {
    Rig rig;
    rig.make(0, 105);
    for (std::uint32_t s = 80; s <= 100; ++s) ASSERT_EQ(rig.receive(s).decoded_frames, 480);
    rig.played().clear();

    const auto outcome = rig.receive(104);
    EXPECT_EQ(outcome.concealed, 3u);
    EXPECT_EQ(outcome.decoded_frames, 480);
    ASSERT_EQ(rig.played().size(), 4u);
    // Concealment fades as losses continue, but never drops to silence here.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rig.played()[i].frames, 480);
        EXPECT_GT(rig.played()[i].level, 0.03) << "play " << i << " fell silent";
        EXPECT_LT(rig.played()[i].level, 0.4) << "play " << i << " louder than the tone";
    }
    EXPECT_GT(rig.played()[3].level, 0.2) << "104 itself";
}

TEST(AudioGapBridge, FrameSizeFollowsTheLastDecodedPacket) {
    sim::ToneSpec spec;
    spec.frame_samples = 960;
    Rig rig(spec);
    EXPECT_EQ(rig.bridge().frame_samples(), 480);
    rig.receive(0);
    EXPECT_EQ(rig.bridge().frame_samples(), 960);
    rig.bridge().reset();
    EXPECT_EQ(rig.bridge().frame_samples(), 480);
    // After a reset nothing is late any more.
    EXPECT_FALSE(rig.receive(0).late);
}

TEST(OpusFrameSize, OnlyOpusFrameLengthsAt48kHz) {
    for (int n : {120, 240, 480, 960, 1920, 2880}) EXPECT_TRUE(is_valid_opus_frame_size(n)) << n;
    for (int n : {0, -480, 100, 479, 481, 1440, 5760}) EXPECT_FALSE(is_valid_opus_frame_size(n)) << n;
}

}  // namespace
}  // namespace tw
