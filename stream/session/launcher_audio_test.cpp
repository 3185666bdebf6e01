// The session's audio pipeline on a connected Launcher: its start (socket,
// STUN mapping and "client_punch", probing), the receive path's gap bridging
// with real Opus packets, the drops and their thinned warnings, the relay
// switch, the ten-second statistics line on a manual clock, mute, and a
// session without an audio device.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/manual_audio_device.h"
#include "platform/clock/clock.h"
#include "sim/agent/media_fec.h"
#include "sim/agent/opus_tone_source.h"
#include "sim/agent/tone_analysis.h"
#include "testing/fountain_need.h"
#include "testing/launcher_audio_test_support.h"
#include "testing/log_capture_for_test.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::AudioRig;
using test::AudioRigOptions;
using test::eventually;

// The agent's packets by sequence number, encoded in sequence order.
class TonePackets {
public:
    explicit TonePackets(int frame_samples = 480) {
        sim::ToneSpec spec;
        spec.left_hz = 1000.0;
        spec.right_hz = 1500.0;
        spec.frame_samples = frame_samples;
        source_ = std::make_unique<sim::OpusToneSource>(spec);
        EXPECT_TRUE(source_->ok());
    }
    // Packets of sequences [from, to], in order.
    void make(std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t s = from;; ++s) {
            packets_[s] = source_->next_packet();
            if (s == to) break;
        }
    }
    const std::vector<std::uint8_t>& operator[](std::uint32_t seq) { return packets_.at(seq); }

private:
    std::unique_ptr<sim::OpusToneSource> source_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> packets_;
};

class AudioPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TW_AUDIO_PARITY");
        ::unsetenv("TW_DIRECT_CONTROL");
    }

    void connect(AudioRigOptions o = {}) {
        if (!o.output) o.output = device;
        rig.connect(o);
    }

    // Plays device periods until the player's queue is empty, then one more,
    // in which the player finds nothing and stops playing (an underrun).
    void drain() {
        for (int i = 0; i < 100 && rig.player().stats().queued_ms > 0; ++i) {
            ASSERT_TRUE(device->run_period().has_value()) << "the playback thread did not answer";
        }
        ASSERT_EQ(rig.player().stats().queued_ms, 0u);
        ASSERT_TRUE(device->run_period().has_value());
    }

    test::LogCapture logs;
    std::shared_ptr<audio::ManualAudioDevice> device = std::make_shared<audio::ManualAudioDevice>();
    AudioRig rig;
};

TEST_F(AudioPipeline, StartBindsProbesAndAsksForABidirectionalPunch) {
    connect();
    ASSERT_TRUE(rig.launcher->audio_counters().running.load());
    ASSERT_NE(rig.launcher->audio()->socket, nullptr);
    EXPECT_EQ(rig.launcher->audio()->socket->local_port(), rig.params.audio_port);

    // The audio socket's public mapping goes to the agent as the audio port.
    ASSERT_TRUE(rig.agent->wait_for_type("client_punch", 1, 5000)) << "no client_punch";
    const auto punches = rig.agent->lines_of_type("client_punch");
    ASSERT_EQ(punches.size(), 1u);
    const auto j = nlohmann::json::parse(punches[0].text);
    const auto requests = rig.stun.requests();
    ASSERT_FALSE(requests.empty());
    const std::uint16_t mapped = requests.front().reported_port;
    const std::string p = std::to_string(mapped);
    EXPECT_EQ(punches[0].text, R"({"audio_port":)" + p + R"(,"ip":"203.0.114.7","nat":{"base":)" + p +
                                   R"(,"conf":2,"delta":1,"kind":"eim","max":)" + p + R"(,"min":)" + p +
                                   R"(},"type":"client_punch","video_port":0})");
    EXPECT_EQ(j["audio_port"].get<int>(), mapped);
    EXPECT_TRUE(logs.has("Launcher: audio STUN srflx is 203.0.114.7:" + std::to_string(mapped) +
                         " (nat=eim) — requesting bidirectional punch"));

    // The probe loop finds the agent's audio port with the audio key's token.
    ASSERT_TRUE(rig.peer.wait_count("TWP1", 2, 5s)) << "no probes with the audio token";
    std::string address;
    std::uint16_t port = 0;
    ASSERT_TRUE(rig.peer.client(address, port));
    EXPECT_EQ(port, rig.params.audio_port);
    // Without a video path that answered there is no burst.
    EXPECT_FALSE(logs.has("Launcher: video direction=direct"));

    const std::vector<std::string> order{"OpusAudioDecoder: initialized (48000Hz, 2ch)",
                                         "WasapiPlayer: playback started",
                                         "Launcher: audio decryption key set (32 bytes)",
                                         "Launcher: P6 audio parity off (legacy one-frame-per-packet path)",
                                         "Launcher: audio STUN srflx",
                                         "Launcher: audio pipeline started",
                                         "Launcher: session active"};
    int previous = -1;
    for (const auto& line : order) {
        const int at = logs.index_of(line);
        EXPECT_GT(at, previous) << line;
        previous = at;
    }
}

struct GapCase {
    std::string name;
    int frame_samples;
    std::uint32_t last;    // the packet played before (after its predecessor)
    std::uint32_t next;    // the packet that arrives now
    std::uint64_t late;
    std::uint64_t concealed;
    std::uint32_t queued_ms;  // the player's queue after it, the queue having been empty before
    friend void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }
};

class GapTable : public AudioPipeline, public ::testing::WithParamInterface<GapCase> {};

// The gap rules of the path without parity, on sealed datagrams of real Opus
// packets through the session's receive path and player.
TEST_P(GapTable, GapsAreBridgedOnlyWhenShort) {
    const GapCase& c = GetParam();
    connect();
    TonePackets packets(c.frame_samples);
    const std::uint32_t lo = std::min(c.last - 1, c.next);
    const std::uint32_t hi = std::max(c.last, c.next);
    if (hi - lo < 100) {
        packets.make(lo, hi);
    } else {
        packets.make(c.next, c.next);
        packets.make(c.last - 1, c.last);
    }
    rig.receive(AudioRig::datagram(c.last - 1, packets[c.last - 1]));
    rig.receive(AudioRig::datagram(c.last, packets[c.last]));
    drain();
    const auto& n = rig.launcher->audio_counters();
    ASSERT_EQ(n.frames_decoded.load(), 2u);

    rig.receive(AudioRig::datagram(c.next, packets[c.next]));
    EXPECT_EQ(n.datagrams.load(), 3u);
    EXPECT_EQ(n.late.load(), c.late);
    EXPECT_EQ(n.concealed.load(), c.concealed);
    EXPECT_EQ(n.frames_decoded.load(), c.late > 0 ? 2u : 3u);
    EXPECT_EQ(rig.player().stats().queued_ms, c.queued_ms);
    EXPECT_EQ(n.decrypt_failures.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, GapTable,
    ::testing::Values(GapCase{"next_packet", 480, 100, 101, 0, 0, 10},
                      GapCase{"one_lost_comes_back_from_fec", 480, 100, 102, 0, 1, 20},
                      GapCase{"two_lost_conceal_then_fec", 480, 100, 103, 0, 2, 30},
                      GapCase{"seven_lost_restart_without_concealment", 480, 100, 108, 0, 0, 10},
                      GapCase{"same_packet_again_is_late", 480, 100, 100, 1, 0, 0},
                      GapCase{"older_packet_is_late", 480, 100, 99, 1, 0, 0},
                      GapCase{"999_behind_is_late", 480, 1100, 101, 1, 0, 0},
                      GapCase{"1000_behind_is_a_new_start", 480, 1100, 100, 0, 0, 10},
                      // The cap (target 20 + 10 ms) keeps the newest 30 ms of a longer bridge.
                      GapCase{"20ms_frames_three_lost_bridged", 960, 100, 104, 0, 3, 30},
                      GapCase{"20ms_frames_four_lost_restart", 960, 100, 105, 0, 0, 20},
                      // A single push larger than the cap stays whole.
                      GapCase{"60ms_frames_one_lost_from_fec", 2880, 100, 102, 0, 1, 60},
                      GapCase{"60ms_frames_two_lost_restart", 2880, 100, 103, 0, 0, 60}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return info.param.name; });

// 100, then 103: what the device plays is 101 concealed, 102 from 103's
// forward error correction, then 103 itself, exactly as a decoder fed in
// that order gives them.
TEST_F(AudioPipeline, ConcealedAndRepairedFramesPlayBeforeThePacket) {
    connect();
    TonePackets packets;
    packets.make(90, 103);
    for (std::uint32_t s = 90; s <= 100; ++s) rig.receive(AudioRig::datagram(s, packets[s]));
    drain();
    rig.receive(AudioRig::datagram(103, packets[103]));
    ASSERT_EQ(rig.player().stats().queued_ms, 30u);

    OpusAudioDecoder reference;
    ASSERT_TRUE(reference.initialize());
    std::vector<float> pcm(5760 * 2);
    for (std::uint32_t s = 90; s <= 100; ++s) ASSERT_EQ(reference.decode(packets[s].data(), packets[s].size(), pcm.data(), 5760), 480);
    std::vector<std::vector<float>> expected;
    ASSERT_EQ(reference.conceal(pcm.data(), 480), 480);
    expected.emplace_back(pcm.begin(), pcm.begin() + 960);
    ASSERT_EQ(reference.decode_fec(packets[103].data(), packets[103].size(), pcm.data(), 480), 480);
    expected.emplace_back(pcm.begin(), pcm.begin() + 960);
    ASSERT_EQ(reference.decode(packets[103].data(), packets[103].size(), pcm.data(), 5760), 480);
    expected.emplace_back(pcm.begin(), pcm.begin() + 960);

    for (int i = 0; i < 3; ++i) {
        const auto played = device->run_period();
        ASSERT_TRUE(played.has_value());
        ASSERT_EQ(played->size(), 960u) << "period " << i;
        // The first period starts with the 2 ms fade-in.
        const std::size_t from = i == 0 ? 192 : 0;
        double worst = 0;
        for (std::size_t k = from; k < 960; ++k) worst = std::max(worst, std::fabs(double((*played)[k]) - expected[i][k]));
        EXPECT_LT(worst, 1e-7) << "period " << i;
        EXPECT_GT(sim::rms(sim::channel_of(expected[i], 0, 2)), 0.1) << "frame " << i << " should carry the tone";
    }
    EXPECT_EQ(rig.launcher->audio_counters().concealed.load(), 2u);
}

TEST_F(AudioPipeline, BadDatagramsAreDroppedWithThinnedWarnings) {
    connect();
    auto& n = rig.launcher->audio_counters();
    TonePackets packets;
    packets.make(1, 1);

    // A runt: logged at debug, counted as received only.
    std::vector<std::uint8_t> runt = AudioRig::datagram(1, {});
    ASSERT_EQ(runt.size(), 38u);
    rig.receive(std::vector<std::uint8_t>(runt.begin(), runt.end() - 1));
    EXPECT_TRUE(logs.has("Audio: runt packet (37 bytes)"));

    // Too large for any audio payload: dropped silently.
    const std::vector<std::uint8_t> big = AudioRig::datagram(1, std::vector<std::uint8_t>(1163, 0x55));
    ASSERT_EQ(big.size(), 22u + 1179u);
    rig.receive(big);
    // The largest that is still opened: a payload of 1162 bytes.
    rig.receive(AudioRig::datagram(2, std::vector<std::uint8_t>(1162, 0x01)));

    // A data packet that claims several parts, and a repair while parity is off.
    rig.receive(AudioRig::datagram(3, packets[1], 1, 4));
    rig.receive(AudioRig::datagram(4, std::vector<std::uint8_t>(40, 0), 0, 4, 0x20));
    EXPECT_TRUE(logs.has("Audio: unexpected multi-packet audio frame 3 (1/4)"));
    EXPECT_TRUE(logs.has("Audio: unexpected multi-packet audio frame 4 (0/4)"));
    EXPECT_EQ(n.repairs.load(), 0u);

    // Sealed under another key: the first five and every 200th failure are logged.
    auto wrong = test::audio_test_key();
    wrong[0] ^= 1;
    for (std::uint32_t s = 0; s < 400; ++s) rig.receive(AudioRig::datagram(10 + s, packets[1], 0, 1, 0, wrong));
    EXPECT_EQ(n.decrypt_failures.load(), 400u);
    EXPECT_EQ(logs.count("Audio decrypt failed (total="), 7u);
    EXPECT_TRUE(logs.has("Audio decrypt failed (total=5, fid=14, len=" + std::to_string(packets[1].size() + 16) + ")"));
    EXPECT_FALSE(logs.has("Audio decrypt failed (total=6,"));
    EXPECT_TRUE(logs.has("Audio decrypt failed (total=200, fid=209,"));
    EXPECT_TRUE(logs.has("Audio decrypt failed (total=400, fid=409,"));

    EXPECT_EQ(n.datagrams.load(), 405u);
    // Only the 1162-byte payload was opened (and refused by the decoder).
    EXPECT_EQ(n.frames_decoded.load(), 0u);
    EXPECT_EQ(logs.count("OpusAudioDecoder: decode error:"), 1u);
}

TEST_F(AudioPipeline, RepairDecryptFailuresAreCountedApartWithParity) {
    AudioRigOptions o;
    o.parity = true;
    connect(o);
    EXPECT_TRUE(logs.has("Launcher: P6 audio parity enabled (4 data + 2 repairs per 40 ms block, PLC placeholders; "
                         "the agent must run with --audio-parity)"));
    auto wrong = test::audio_test_key();
    wrong[5] ^= 0x80;
    for (std::uint32_t i = 0; i < 6; ++i) {
        rig.receive(AudioRig::datagram(100, std::vector<std::uint8_t>(40, 0), static_cast<std::uint16_t>(i % 2), 4,
                                       0x20, wrong));
    }
    const auto& n = rig.launcher->audio_counters();
    EXPECT_EQ(n.repairs.load(), 6u);
    EXPECT_EQ(n.repair_decrypt_failures.load(), 6u);
    EXPECT_EQ(n.decrypt_failures.load(), 0u);
    EXPECT_TRUE(logs.has("Audio parity: repair decrypt failed (total=1, fid=100, idx=0)"));
    EXPECT_TRUE(logs.has("Audio parity: repair decrypt failed (total=5, fid=100, idx=0)"));
    EXPECT_FALSE(logs.has("Audio parity: repair decrypt failed (total=6,"));

    // A block played through the parity groups, one packet rebuilt from a repair.
    TW_NEED_FOUNTAIN();
    TonePackets packets;
    packets.make(200, 203);
    std::vector<std::vector<std::uint8_t>> repairs;
    {
        std::array<std::vector<std::uint8_t>, 4> block{packets[200], packets[201], packets[202], packets[203]};
        for (const auto& r : sim::audio_block_repairs(200, block)) repairs.push_back(r.payload);
    }
    rig.receive(AudioRig::datagram(200, packets[200]));
    rig.receive(AudioRig::datagram(201, packets[201]));
    rig.receive(AudioRig::datagram(203, packets[203]));
    rig.receive(AudioRig::datagram(200, repairs[0], 0, 4, 0x20));
    // Due 10 ms after the block's last packet arrived: the run loop's tick finishes it.
    const std::uint64_t later = now_us() + 20000;
    rig.launcher->stages.audio_turn(later);
    EXPECT_EQ(n.frames_decoded.load(), 0u) << "the parity path does not count legacy frames";
    rig.launcher->shutdown();
    EXPECT_EQ(logs.count("Launcher: P6 audio parity — repairs=7 (decrypt fails 6), symbols=1, blocks=1, "
                         "recovered=1/1 attempts, failed=0, placeholders=0 (decode fallbacks 0), late=0 (after "
                         "conceal 0), dup=0, resync=0, guards=0+0"),
              1u);
    const int summary = logs.index_of("Launcher: P6 audio parity — repairs=");
    EXPECT_LT(summary, logs.index_of("WasapiPlayer: stopped (underruns="));
    EXPECT_LT(logs.index_of("WasapiPlayer: stopped (underruns="), logs.index_of("OpusAudioDecoder: shutdown"));
}

TEST_F(AudioPipeline, AudioThroughTheRelayTellsThePlayer) {
    connect();
    TonePackets packets;
    packets.make(1, 4);
    const auto d1 = AudioRig::datagram(1, packets[1]);
    rig.launcher->deliver_audio_datagram(d1.data(), d1.size(), false);
    EXPECT_FALSE(logs.has("WasapiPlayer: audio arrives"));
    const auto d2 = AudioRig::datagram(2, packets[2]);
    rig.launcher->deliver_audio_datagram(d2.data(), d2.size(), true);
    EXPECT_EQ(rig.launcher->audio_counters().relayed.load(), 1u);
    EXPECT_TRUE(logs.has("WasapiPlayer: audio arrives through the TURN relay - playout target 20 ms, cap 30 ms, may "
                         "grow to 70 ms"));
    EXPECT_TRUE(rig.player().stats().relayed);
    rig.receive(AudioRig::datagram(3, packets[3]), true);
    EXPECT_EQ(logs.count("WasapiPlayer: audio arrives"), 1u);
    rig.receive(AudioRig::datagram(4, packets[4]), false);
    EXPECT_TRUE(logs.has("WasapiPlayer: audio arrives direct - playout target 20 ms, cap 30 ms, may grow to 30 ms"));
    EXPECT_FALSE(rig.player().stats().relayed);
    EXPECT_EQ(rig.launcher->audio_counters().frames_decoded.load(), 4u);
}

// The run loop checks once a second; the line comes once ten seconds of audio
// have passed since the interval began, at the next check.
TEST_F(AudioPipeline, TenSecondStatisticsLineOnAManualClock) {
    connect();
    TonePackets packets;
    packets.make(0, 2300);
    clock::ManualClock manual(50'000'000'000ull);
    clock::ManualClockScope scope(manual);
    const std::uint64_t start = manual.now();
    std::vector<std::string> lines;
    std::uint32_t seq = 0;
    // 0.5 s of run loop turns without audio, then a packet every 10 ms.
    for (std::uint64_t ms = 0; ms <= 21'500; ++ms) {
        manual.set(start + ms * 1000);
        if (ms >= 500 && ms % 10 == 0 && seq <= 2100) {
            // Two seconds worth of sequence numbers vanish at 15 s: the transit offset jumps.
            const std::uint32_t s = ms >= 15'000 ? seq + 200 : seq;
            rig.receive(AudioRig::datagram(s, packets[s]));
            ++seq;
        }
        rig.launcher->stages.audio_turn(manual.now());
    }
    const auto found = logs.matching("Launcher: Audio 10s: ");
    ASSERT_EQ(found.size(), 2u);
    // First check at 0 s, then every second: the first line at 11 s covers 10.5 s of packets.
    EXPECT_NE(found[0].find("Launcher: Audio 10s: path=direct pkts=1051 (relay 0) | gap max 10 ms >20ms 0 | jitter "
                            "0.0 ms spread 0.0 ms drift n/a | late 0 concealed 0 cap_drops "),
              std::string::npos)
        << found[0];
    EXPECT_NE(found[0].find(" | target 20 cap 30 ms over 10.5 s"), std::string::npos) << found[0];
    EXPECT_NE(found[0].find(" | queue 10..30 avg "), std::string::npos) << found[0];
    // The second interval saw the jump and started a new baseline.
    EXPECT_NE(found[1].find("path=direct pkts=1000 (relay 0) | gap max 10 ms >20ms 0 | jitter "), std::string::npos)
        << found[1];
    EXPECT_NE(found[1].find(" (re-baselined) | late 0 concealed 0 "), std::string::npos) << found[1];
    EXPECT_NE(found[1].find("over 10.0 s"), std::string::npos) << found[1];
}

TEST_F(AudioPipeline, WithParityTheQueueIsNotSampled) {
    AudioRigOptions o;
    o.parity = true;
    connect(o);
    TonePackets packets;
    packets.make(0, 1200);
    clock::ManualClock manual(80'000'000'000ull);
    clock::ManualClockScope scope(manual);
    const std::uint64_t start = manual.now();
    for (std::uint64_t ms = 0; ms <= 12'000; ++ms) {
        manual.set(start + ms * 1000);
        if (ms % 10 == 0 && ms / 10 <= 1200) {
            const auto s = static_cast<std::uint32_t>(ms / 10);
            rig.receive(AudioRig::datagram(s, packets[s]));
        }
        rig.launcher->stages.audio_turn(manual.now());
    }
    const auto found = logs.matching("Launcher: Audio 10s: ");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find(" | queue 0..0 avg 0.0 ms | target 20 cap 30 ms over 10.0 s"), std::string::npos)
        << found[0];
    EXPECT_NE(found[0].find("path=direct pkts=1001 (relay 0)"), std::string::npos) << found[0];
}

// Mute is switched on the main thread while the network threads decode and
// push (the player's flag is an atomic): muted audio keeps its place in the
// queue as silence.
TEST_F(AudioPipeline, MutedAudioPlaysAsSilence) {
    connect();
    ASSERT_TRUE(rig.peer.wait_count("TWP1", 1, 5s));
    TonePackets packets;
    packets.make(0, 59);
    const auto send = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t s = from; s < to; ++s) {
            sim::MediaFields f;
            f.kind = 2;
            f.frame_id = s;
            ASSERT_TRUE(rig.peer.send_media(f, packets[s]));
        }
    };
    rig.launcher->stages.set_audio_muted(true);
    std::thread sender([&] { send(0, 30); });
    for (int i = 0; i < 50; ++i) rig.launcher->stages.set_audio_muted(true);
    sender.join();
    ASSERT_TRUE(eventually([&] { return rig.launcher->audio_counters().frames_decoded.load() == 30; }))
        << "decoded " << rig.launcher->audio_counters().frames_decoded.load();
    for (int i = 0; i < 3; ++i) {
        const auto played = device->run_period();
        ASSERT_TRUE(played.has_value());
        EXPECT_EQ(sim::rms(*played), 0.0) << "period " << i;
    }
    drain();
    rig.launcher->stages.set_audio_muted(false);
    send(30, 60);
    ASSERT_TRUE(eventually([&] { return rig.launcher->audio_counters().frames_decoded.load() == 60; }));
    const auto played = device->run_period();
    ASSERT_TRUE(played.has_value());
    EXPECT_GT(sim::rms(*played), 0.2);
}

TEST_F(AudioPipeline, EmptyAudioKeyStartsButOpensNothing) {
    AudioRigOptions o;
    sim::ConnectionScript script;
    script.answer = sim::AuthAnswer::Raw;
    std::vector<std::uint8_t> video(32, 7), input(32, 9);
    script.raw_reply = R"({"input_key":")" + sim::base64_encode(input) + R"(","type":"session_ready","video_key":")" +
                       sim::base64_encode(video) + "\"}\n";
    o.scripts = {script};
    connect(o);
    EXPECT_TRUE(logs.has("Launcher: audio key is EMPTY — all audio will fail decryption"));
    EXPECT_TRUE(logs.has("Launcher: audio pipeline started"));
    TonePackets packets;
    packets.make(1, 1);
    for (std::uint32_t s = 1; s <= 3; ++s) rig.receive(AudioRig::datagram(s, packets[1]));
    EXPECT_EQ(rig.launcher->audio_counters().decrypt_failures.load(), 3u);
    EXPECT_EQ(logs.count("Audio decrypt failed (total="), 3u);
}

TEST_F(AudioPipeline, NoAudioOptionBuildsNothing) {
    AudioRigOptions o;
    o.no_audio = true;
    connect(o);
    EXPECT_TRUE(logs.has("Launcher: audio off (--no-audio)"));
    EXPECT_EQ(rig.launcher->audio()->player, nullptr);
    EXPECT_EQ(rig.launcher->audio()->decoder, nullptr);
    EXPECT_EQ(rig.launcher->audio()->socket, nullptr);
    EXPECT_FALSE(rig.launcher->audio_counters().running.load());
    rig.launcher->shutdown();
    EXPECT_FALSE(logs.has("WasapiPlayer:"));
    EXPECT_TRUE(logs.has("Launcher: shutdown complete"));
}

// A machine without any audio output: the player cannot start, the session
// carries on without sound and says so once.
TEST_F(AudioPipeline, NoAudioDeviceLeavesTheSessionRunningWithoutSound) {
    ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    AudioRigOptions o;
    o.output = nullptr;
    device.reset();
    rig.connect(o);
    ::unsetenv("SDL_AUDIODRIVER");
    EXPECT_TRUE(rig.launcher->is_running());
    for (const char* line : {"WasapiPlayer: no default audio output (0x80070490)",
                             "WasapiPlayer: failed to get audio device", "Launcher: WasapiPlayer::initialize failed",
                             "Launcher: audio pipeline failed (continuing without audio)"}) {
        EXPECT_EQ(logs.count(line), 1u) << line;
    }
    EXPECT_FALSE(logs.has("Launcher: audio pipeline started"));
    EXPECT_EQ(rig.launcher->audio()->socket, nullptr);
    EXPECT_FALSE(rig.launcher->audio_counters().running.load());

    // Relayed audio finds no receive path.
    TonePackets packets;
    packets.make(1, 1);
    const auto d = AudioRig::datagram(1, packets[1]);
    rig.launcher->deliver_audio_datagram(d.data(), d.size(), true);
    EXPECT_EQ(rig.launcher->audio_counters().datagrams.load(), 0u);

    // The session goes on: statistics keep flowing on the control connection.
    ASSERT_TRUE(rig.agent->wait_for_type("stats", 2, 8000));
    EXPECT_TRUE(rig.launcher->is_running());
    EXPECT_EQ(rig.agent->lines_of_type("client_punch").size(), 0u);
    rig.launcher->stages.audio_turn(now_us());
    rig.launcher->shutdown();
    EXPECT_FALSE(logs.has("WasapiPlayer: stopped"));
    EXPECT_TRUE(logs.has("OpusAudioDecoder: shutdown"));
    // Nothing else about the missing sound, and nothing repeated.
    std::vector<std::string> warnings;
    for (const auto& e : logs.entries()) {
        if (e.level >= spdlog::level::warn) warnings.push_back(e.text);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{"WasapiPlayer: no default audio output (0x80070490)",
                                                  "WasapiPlayer: failed to get audio device",
                                                  "Launcher: WasapiPlayer::initialize failed",
                                                  "Launcher: audio pipeline failed (continuing without audio)"}));
}

}  // namespace
}  // namespace tw
