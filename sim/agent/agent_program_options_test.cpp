// The simulator program's options for the repair, the direct control link and
// its own TURN allocation: what it refuses before it starts anything, and the
// link's grant in "session_ready".
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agent_audio.h"
#include "agent_link.h"
#include "agent_video.h"

namespace tw::sim {
namespace {

// An exit code of -1 means the program did not exit normally, or that no pipe could be made.
struct ProgramRun {
    int exit_code = -1;
    std::string err;
};

// Runs the program with `args` (it must end by itself); its exit code and standard error.
ProgramRun run_program(const std::vector<std::string>& args) {
    int err[2];
    if (::pipe(err) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::close(err[0]);
        std::vector<char*> argv{const_cast<char*>(TW_SIM_AGENT_PROGRAM)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer. The other pointers refer to
        // strings in `args`, which live until the exec.
        argv.push_back(nullptr);
        ::execv(TW_SIM_AGENT_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    // The output is read to its end before waiting: a child with much to say would block on a full
    // pipe if the parent waited first. The end is seen only because the parent closed its own
    // write end above.
    ProgramRun r;
    char buf[512];
    ssize_t n = 0;
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed exec shows up as 127, so it cannot pass for the refusal code 2.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(AgentProgramOptions, RefusesWhatItCannotHonourBeforeStarting) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--video-fountain", "129"}, "bad value for --video-fountain: '129'"},
        {{"--video-fountain", "-1"}, "bad value for --video-fountain"},
        {{"--control-link", "0"}, "bad value for --control-link: '0'"},
        {{"--control-link", "4294967296"}, "bad value for --control-link"},
        {{"--control-link", "7"}, "--control-link needs the video endpoint"},
        {{"--control-link", "7", "--caps", "\"all\"", "--video-picture", "solid:1,2,3"},
         "--control-link needs --caps to be a number"},
        {{"--turn", "127.0.0.2"}, "bad value for --turn: '127.0.0.2'"},
        {{"--turn", "turn.example:3478"}, "bad value for --turn"},
        {{"--turn", "127.0.0.2:0"}, "bad value for --turn"},
        {{"--turn", "127.0.0.2:3478"}, "--turn needs the video endpoint"},
    };
    for (const auto& c : cases) {
        // Without the library --video-fountain is refused whatever its value (tested below).
        if (c.args.front() == "--video-fountain" && !fec::fountain_built_in()) continue;
        const ProgramRun r = run_program(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args.front() << " " << c.args.back() << ": " << r.err;
        // Searches for the message instead of comparing the whole output, which also has the
        // program's name and, for parse errors, the usage text.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args.front() << " " << c.args.back() << ": " << r.err;
    }
}

// A build without the Wirehair library cannot encode fountain blocks: the
// options that need them are refused with the reason, the others still work.
TEST(AgentProgramOptions, FountainOptionsAreRefusedWithoutTheLibrary) {
    // These cases parse in this process and pass `fountain` to the option functions, so both
    // outcomes are tested whichever way the build was made.
    struct Case {
        std::vector<std::string> args;
        bool fountain;
        std::string error;  // empty: accepted
    };
    // Both 8 and 0 expect this same text: the parse looks at the reason before it reads or applies
    // a value.
    const std::string missing = std::string(" is unavailable: ") + fec::kFountainMissing;
    const std::vector<Case> cases = {
        {{"--video-fountain", "8"}, false, "--video-fountain" + missing},
        {{"--video-fountain", "0"}, false, "--video-fountain" + missing},
        {{"--audio-parity"}, false, "--audio-parity" + missing},
        {{"--video-xor", "--audio-loss", "5"}, false, ""},
        {{"--video-fountain", "8", "--audio-parity"}, true, ""},
    };
    for (const auto& c : cases) {
        OptionTable table;
        AgentVideoOptions video;
        AgentAudioOptions audio;
        add_video_options(table, video, c.fountain);
        add_audio_options(table, audio, c.fountain);
        // Stands for the program's name; the parse starts at index 1. No closing null is needed
        // here, as the parse goes by the count.
        std::vector<char*> argv{const_cast<char*>("tw-sim-agent")};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        std::string error;
        const bool ok = table.parse(static_cast<int>(argv.size()), argv.data(), error);
        EXPECT_EQ(ok, c.error.empty()) << c.args.front() << ": " << error;
        EXPECT_EQ(error, c.error) << c.args.front();
        if (ok && c.fountain) {
            EXPECT_EQ(video.fec.fountain_symbols, 8u);
            EXPECT_TRUE(audio.stream.parity);
        }
    }
    OptionTable table;
    AgentVideoOptions video;
    add_video_options(table, video, false);
    // The reason must also show in the help text, not just when the option is used.
    EXPECT_NE(table.usage().find("(unavailable: "), std::string::npos);
}

TEST(AgentProgramOptions, TheLinkIsGrantedWithCapabilityBitEightAndTheEpoch) {
    struct Case {
        std::optional<nlohmann::json> caps, epoch;
        nlohmann::json want_caps, want_epoch;
    };
    // The epoch granted is 77 in each case. Caps left out become 8, 4 gains the bit and becomes
    // 12, and 8 already has it. The last case holds because the grant asks whether an epoch is
    // present, not whether it is zero.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 8, 77},
        {4, std::nullopt, 12, 77},
        {8, std::nullopt, 8, 77},
        // An epoch given on its own (say 0, to test a refused grant) stays.
        {std::nullopt, 0, 8, 0},
    };
    for (const auto& c : cases) {
        AgentControlOptions control;
        control.caps = c.caps;
        control.ctl_epoch = c.epoch;
        std::string error;
        ASSERT_TRUE(grant_link(AgentLinkOptions{true, 77}, true, control, error)) << error;
        EXPECT_EQ(*control.caps, c.want_caps);
        EXPECT_EQ(*control.ctl_epoch, c.want_epoch);
    }
    // Without the option nothing changes.
    AgentControlOptions untouched;
    std::string error;
    // The link is off, so the call succeeds even though the video endpoint is off as well.
    ASSERT_TRUE(grant_link(AgentLinkOptions{}, false, untouched, error));
    EXPECT_FALSE(untouched.caps.has_value());
    EXPECT_FALSE(untouched.ctl_epoch.has_value());
}

TEST(AgentProgramOptions, FrameHashesLeaveOutTrailingZeroBytes) {
    const std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x65, 0x88, 0x80};
    std::vector<std::uint8_t> padded = frame;
    // Adds 1155 zero bytes after the final 0x80. Dropping them gives back the seven bytes of
    // `frame`, whose leading zeros still count.
    padded.resize(frame.size() + 1155, 0);
    EXPECT_EQ(frame_hash_text(frame), frame_hash_text(padded));
    // A 64-bit hash written as hexadecimal takes 16 digits, leading zeros included.
    EXPECT_EQ(frame_hash_text(frame).size(), 16u);
    std::vector<std::uint8_t> changed = frame;
    // Flips one bit inside the frame, 0x88 to 0x89, to show that bytes before the trailing zeros
    // do affect the hash.
    changed[5] ^= 1;
    EXPECT_NE(frame_hash_text(frame), frame_hash_text(changed));
    // FNV-1a 64 of nothing is its offset basis.
    EXPECT_EQ(frame_hash_text({}), "cbf29ce484222325");
    // A frame of nothing but zeros is all trailing zeros, so it hashes like an empty one.
    EXPECT_EQ(frame_hash_text({0, 0}), "cbf29ce484222325");
}

}  // namespace
}  // namespace tw::sim
