// End to end under the simulators: the agent's tone, sent as sealed Opus
// packets over UDP (directly or in parity blocks, through a seeded lossy
// link), reaches the session's audio socket, is decoded and played, and SDL's
// disk driver, which plays at the device's real-time pace into a file, holds
// the tone at the frequency and level it was sent.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/audio_stream.h"
#include "sim/agent/tone_analysis.h"
#include "testing/fountain_need.h"
#include "testing/launcher_audio_test_support.h"
#include "testing/log_capture_for_test.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AudioRig;
using test::AudioRigOptions;
using test::eventually;

// Streams a known tone into a real Launcher and judges the sound by the file SDL's disk driver
// wrote. The parameterised test runs an in-process agent with and without parity and loss, a
// second test runs the simulator as a separate program, and a third checks that the program
// refuses bad options. Both playback tests keep one order: the environment is set before a player
// opens, the stream is sent, the counters and then the player's queue are awaited, the launcher is
// shut down and destroyed, and only then is the file read.
struct PlaybackCase {
    // Becomes part of the GoogleTest test name, so it has to be unique and made of letters, digits
    // and underscores.
    std::string name;
    bool parity;
    // A fraction, 0.04 for 4 %, unlike the simulator program's --audio-loss, which takes 4.
    double loss;
    // GoogleTest finds this by argument-dependent lookup and prints the name in failures instead
    // of the raw bytes.
    friend void PrintTo(const PlaybackCase& c, std::ostream* os) { *os << c.name; }
};

class AudioPlayback : public ::testing::TestWithParam<PlaybackCase> {
protected:
    void SetUp() override {
        ::unsetenv("TW_AUDIO_PARITY");
        ::unsetenv("TW_DIRECT_CONTROL");
        // mkdtemp overwrites the six X characters in place, so dir_ is taken from pattern after
        // the call.
        std::string pattern = (fs::temp_directory_path() / "tw_session_audio_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        played_ = dir_ / "played.raw";
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", played_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SDL_AUDIODRIVER");
        ::unsetenv("SDL_DISKAUDIOFILE");
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Reads raw interleaved floats. The integer division drops a cut-off last sample: 10 bytes
    // give 2 samples. A missing file gives an empty vector, which check_tone reports as nothing
    // audible.
    std::vector<float> read_played() const {
        std::ifstream in(played_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    }

    fs::path dir_;
    fs::path played_;
};

// RMS of each 10 ms window, sorted.
std::vector<double> window_levels(const std::vector<float>& mono) {
    std::vector<double> levels;
    // 480 samples are 10 ms at 48 kHz, ten whole periods of 1000 Hz, so a window's level does not
    // depend on where in the wave it starts. A shorter rest at the end is left out.
    for (std::size_t at = 0; at + 480 <= mono.size(); at += 480) levels.push_back(sim::rms(sim::slice(mono, at, at + 480)));
    std::sort(levels.begin(), levels.end());
    return levels;
}

// The tone sent (1000 Hz left, 1500 Hz right, peak 0.5) is what was played:
// 900 ms of it after the codec's and the player's start.
void check_tone(const std::vector<float>& played) {
    const auto left = sim::channel_of(played, 0, 2);
    const auto right = sim::channel_of(played, 1, 2);
    // 0.05 is a tenth of the sent peak, low enough to catch the start of the tone.
    const std::size_t onset = sim::first_above(left, 0.05f);
    ASSERT_LT(onset, left.size()) << "nothing audible was played";
    // Skips 2400 samples (50 ms) after the onset and takes 43200 (900 ms). The 1520 ms stream
    // leaves 570 ms to spare.
    const auto l = sim::slice(left, onset + 2400, onset + 2400 + 43200);
    const auto r = sim::slice(right, onset + 2400, onset + 2400 + 43200);
    ASSERT_EQ(l.size(), 43200u) << "less than 900 ms of the tone was played";

    EXPECT_NEAR(sim::steady_frequency(l, 48000, 100, 6000, 5), 1000.0, 5.0);
    EXPECT_NEAR(sim::steady_frequency(r, 48000, 100, 6000, 5), 1500.0, 5.0);
    // One hundredth of the power is 20 dB down.
    EXPECT_LT(sim::goertzel_power(l, 1500.0, 48000), 0.01 * sim::goertzel_power(l, 1000.0, 48000))
        << "the right channel leaks into the left";
    // A sine of peak 0.5 has an RMS of about 0.354. The median of the 90 windows has to lie within
    // 0.05 of that, which a few concealed windows cannot upset, while the loudest window may reach
    // only 0.424, so a burst from bridging or rebuilding would show.
    const auto levels = window_levels(l);
    EXPECT_NEAR(levels[levels.size() / 2], 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_LE(levels.back(), 0.5 / std::sqrt(2.0) * 1.2) << "louder than sent";
}

TEST_P(AudioPlayback, TheAgentsToneIsWhatThePlayerPlayed) {
    const PlaybackCase& c = GetParam();
    if (c.parity) TW_NEED_FOUNTAIN();
    // Made before the launcher so that the parity summary logged at shutdown is caught.
    test::LogCapture logs;
    AudioRig rig;
    AudioRigOptions o;
    o.parity = c.parity;
    o.impairment.loss = c.loss;
    // A fixed seed makes the simulated link's losses repeatable.
    o.impairment.seed = 11;
    rig.connect(o);
    ASSERT_TRUE(rig.launcher->audio_counters().running.load());
    ASSERT_TRUE(rig.peer.wait_count("TWP1", 1, 5s)) << "the agent never heard the audio socket's probe";

    // The session's run loop: the statistics check and the parity buffer's time-outs.
    std::atomic<bool> stop{false};
    // Stands in for the session's run loop. It is the only caller of audio_turn here, and a turn
    // about every millisecond is fine-grained against a 40 ms block.
    std::thread run_loop([&] {
        while (!stop.load()) {
            rig.launcher->stages.audio_turn(now_us());
            std::this_thread::sleep_for(1ms);
        }
    });

    sim::AudioStreamSender sender;
    sim::AudioStreamOptions so;
    so.tone.left_hz = 1000.0;
    so.tone.right_hz = 1500.0;
    so.tone.amplitude = 0.5f;
    so.parity = c.parity;
    // Starting at 5000 rather than 0 also checks that the receiver takes the first number it sees
    // as its base: the loss-free case without parity allows no concealment.
    so.first_sequence = 5000;
    so.packets = 152;  // 38 whole blocks
    ASSERT_TRUE(sender.start(rig.peer, so));
    ASSERT_TRUE(sender.wait_done(20s)) << "the agent did not finish sending";
    EXPECT_EQ(sender.refused(), 0u);
    EXPECT_EQ(sender.data_sent(), 152u);
    EXPECT_EQ(sender.repairs_sent(), c.parity ? 76u : 0u);  // two per block of four

    const auto link = rig.peer.link();
    // The link drops data and repairs alike, so with parity this is 152 + 76 = 228 less the drops.
    const std::uint64_t arrived = sender.data_sent() + sender.repairs_sent() - link.dropped();
    ASSERT_TRUE(eventually([&] { return rig.launcher->audio_counters().datagrams.load() >= arrived; }, 30s))
        << rig.launcher->audio_counters().datagrams.load() << " of " << arrived << " datagrams arrived";
    // The disk driver plays in real time, so the end of the tone reaches the file only once the
    // queue has run empty.
    ASSERT_TRUE(eventually([&] { return rig.player().stats().queued_ms == 0; }, 30s)) << "the device stopped pulling";
    stop = true;
    // Joined before shutdown, because audio_turn uses the player and the parity buffer that
    // shutdown stops.
    run_loop.join();

    const auto& n = rig.launcher->audio_counters();
    // The wait above accepts more than expected; this equality catches duplicates and anything
    // else counted as an audio datagram.
    EXPECT_EQ(n.datagrams.load(), arrived);
    EXPECT_EQ(n.decrypt_failures.load(), 0u);
    EXPECT_EQ(n.repair_decrypt_failures.load(), 0u);
    if (c.parity) {
        if (c.loss == 0) {
            EXPECT_EQ(n.repairs.load(), 76u);
        } else {
            // Makes sure the seed really dropped something, without which the lossy case would
            // prove nothing.
            EXPECT_GT(link.dropped(), 0u);
            EXPECT_LE(n.repairs.load(), 76u);
            // Losing 4 % of 76 is about 3, so 60 leaves wide room for the seed.
            EXPECT_GT(n.repairs.load(), 60u);
        }
    } else {
        EXPECT_EQ(n.late.load(), 0u);
        if (c.loss == 0) {
            EXPECT_EQ(n.frames_decoded.load(), 152u);
            EXPECT_EQ(n.concealed.load(), 0u);
        } else {
            EXPECT_GT(link.dropped(), 0u);
            EXPECT_GT(n.concealed.load(), 0u) << "losses were bridged";
            // Concealment is counted apart, so each packet that arrived counts once, however many
            // were lost around it.
            EXPECT_EQ(n.frames_decoded.load(), arrived);
        }
    }

    rig.launcher->shutdown();
    if (c.parity) {
        const auto summary = logs.matching("Launcher: P6 audio parity — repairs=");
        ASSERT_EQ(summary.size(), 1u);
        // (A packet held up on a busy machine past its block's due time is
        // concealed and then counted late; the tone check below covers that.)
        if (c.loss > 0) {
            // The equals sign and slash pin the number: "recovered=0/3" matches, "recovered=10/12"
            // does not.
            EXPECT_EQ(summary[0].find("recovered=0/"), std::string::npos) << "nothing was rebuilt: " << summary[0];
        } else {
            // With every data packet present, the repairs arrive but no rebuild may even be
            // attempted.
            EXPECT_NE(summary[0].find("recovered=0/0 attempts,"), std::string::npos) << summary[0];
        }
        // 152 / 4 = 38 blocks; the comma after the number keeps 380 from matching.
        EXPECT_NE(summary[0].find(", blocks=38,"), std::string::npos) << summary[0];
    }
    // Letting go of the player closes the device, which finishes the file.
    rig.launcher.reset();

    check_tone(read_played());
}

// The simulator program as the agent: its control port, and its audio
// endpoint streaming the tone in parity blocks over a lossy link once the
// session's audio socket has probed it.
class AgentProgram {
public:
    // args is taken by value because execv wants mutable strings that outlive the call. If pipe
    // fails, pid_ stays -1 and from_ null, so value_of returns "" and the destructor does nothing.
    explicit AgentProgram(std::vector<std::string> args) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            std::vector<char*> argv{const_cast<char*>("tw-sim-agent")};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(TW_SIM_AGENT_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own write end by now; while it stayed open, fgets would never
        // see the end of output after the program exits.
        from_ = ::fdopen(out[0], "r");
    }
    ~AgentProgram() {
        // Once waited for, the pid may belong to another process, so it must not be signalled
        // again.
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_) std::fclose(from_);
    }
    // The next "name=value" line's value ("" when the program said nothing more).
    std::string value_of(const std::string& name) {
        // Lines before the match are consumed, so values must be asked for in the order the
        // program prints them: control_port, audio_key, audio_port.
        char text[512];
        while (from_ && std::fgets(text, sizeof text, from_)) {
            std::string line(text);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            // Matches at the start of the line only and returns all that follows the first equals
            // sign, so base64 padding at the end of a key survives.
            if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
        }
        return {};
    }
    // Gives -1 if the signal itself killed the program, so an expected 0 means it handled SIGTERM
    // and exited normally.
    int stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Sends no signal and blocks until the program ends by itself.
    int wait_exit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* from_ = nullptr;
    bool waited_ = false;
};

// Collects 6 bits per character and emits a byte whenever 8 are there. "TWE=" gives 12 bits after
// "TW", so 0x4D goes out and 4 bits stay; "E" makes 10, so 0x61 goes out; the padding ends the
// loop and the last 2 bits are dropped. High bits already emitted are shifted out or cut off by
// the cast.
std::vector<std::uint8_t> base64_decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char ch : text) {
        const auto at = alphabet.find(ch);
        if (at == std::string::npos) break;
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

// Borrows the parameterised fixture for its directory and environment. GetParam() must not be
// called here, as a TEST_F has no parameter.
TEST_F(AudioPlayback, TheSimulatorProgramsToneWithParityOverALossyLink) {
    TW_NEED_FOUNTAIN();
    // Level and loss are percentages: 50 is the 0.5 peak check_tone expects, and 4 matches the
    // 0.04 of the parameterised cases.
    AgentProgram program({"--audio-tone", "1000,1500", "--audio-level", "50", "--audio-packets", "152",
                          "--audio-parity", "--audio-loss", "4", "--audio-seed", "3"});
    const std::string control = program.value_of("control_port");
    ASSERT_FALSE(control.empty()) << "the program did not start";
    const std::string key = program.value_of("audio_key");
    const std::string audio = program.value_of("audio_port");
    ASSERT_FALSE(audio.empty()) << "no audio endpoint";
    ASSERT_EQ(base64_decode(key).size(), 32u);

    test::LogCapture logs;
    ConnectionParams params = test::agent_params(static_cast<std::uint16_t>(std::stoi(control)));
    // The launcher gets the agent's audio port through video_port, five below it: audio on 47005
    // needs video_port 47000.
    params.video_port = static_cast<std::uint16_t>(std::stoi(audio) - 5);
    params.audio_port = test::free_udp_port();
    params.audio_parity = true;
    auto launcher = std::make_unique<Launcher>();
    launcher->set_handshake_settings(test::scaled_settings(0.1));
    launcher->stun_servers.clear();
    // Must come before connect, which runs the hooks it installs.
    launcher->install_audio_pipeline();
    ASSERT_TRUE(launcher->connect(params, nullptr));
    EXPECT_EQ(launcher->audio_key(), base64_decode(key));

    std::atomic<bool> stop{false};
    std::thread run_loop([&] {
        while (!stop.load()) {
            launcher->stages.audio_turn(now_us());
            std::this_thread::sleep_for(1ms);
        }
    });
    // 152 packets of 10 ms, with their repairs, minus the seeded losses.
    const bool streamed = eventually([&] { return launcher->audio_counters().datagrams.load() >= 200; }, 30s);
    ASSERT_TRUE(eventually([&] { return launcher->audio()->player->stats().queued_ms == 0; }, 30s));
    stop = true;
    run_loop.join();
    ASSERT_TRUE(streamed) << launcher->audio_counters().datagrams.load() << " datagrams";
    EXPECT_GT(launcher->audio_counters().repairs.load(), 60u);
    EXPECT_EQ(launcher->audio_counters().decrypt_failures.load(), 0u);
    launcher->shutdown();
    const auto summary = logs.matching("Launcher: P6 audio parity — repairs=");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].find("recovered=0/"), std::string::npos) << "nothing was rebuilt: " << summary[0];
    // Closes the device and so finishes the file before it is read.
    launcher.reset();
    EXPECT_EQ(program.stop(), 0);
    check_tone(read_played());
}

TEST(AgentProgramAudioOptions, BadValuesAreRefused) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--audio-tone", "5"}, std::vector<std::string>{"--audio-tone", "1000,x"},
          std::vector<std::string>{"--audio-loss", "101"}, std::vector<std::string>{"--audio-packets", "0"},
          std::vector<std::string>{"--audio-level", "0"}}) {
        AgentProgram program(args);
        // 2 is told apart from 127, which the child returns when the program could not be
        // executed, and from -1 for death by a signal.
        EXPECT_EQ(program.wait_exit(), 2) << args[0] << " " << args[1];
    }
}

// The last argument names each case by its name field, giving for example
// Streams/AudioPlayback.TheAgentsToneIsWhatThePlayerPlayed/parity.
INSTANTIATE_TEST_SUITE_P(Streams, AudioPlayback,
                         ::testing::Values(PlaybackCase{"direct", false, 0.0},
                                           PlaybackCase{"direct_with_loss", false, 0.04},
                                           PlaybackCase{"parity", true, 0.0},
                                           PlaybackCase{"parity_with_loss", true, 0.04}),
                         [](const ::testing::TestParamInfo<PlaybackCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tw
