/*
 * Drives the decode_codecs command and probe_codecs against a scripted fake engine, and judges
 * them by the answer, the number of recorded engine runs and the text of shell.log. A test that
 * expects a run sets its script first, as the script decides what the engine prints and when it
 * ends. Each test gets a new Engine, so no remembered list carries over. Tests that need a wait of
 * their own call probe_codecs directly, which bypasses the cache, the log and the sharing of runs.
 */
#include "engine/codec_probe.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_commands.h"
#include "tests/support/fake_engine_folder.h"
#include "tests/support/recording_app.h"

namespace tw::shell {
namespace {

using nlohmann::json;
using test::FakeEngineFolder;
using test::RecordingApp;
using Clock = std::chrono::steady_clock;

// The JSON goes in verbatim, so a case can also pass something that is not an array. The closing
// newline ends the script line, which lets callers append further steps.
std::string probe_line(const std::string& codecs_json) {
    return "out @tw {\"event\":\"probe\",\"decodeCodecs\":" + codecs_json + "}\n";
}

class CodecProbe : public ::testing::Test {
protected:
    // The variable is overwritten for each test, because every fixture has its own fake engine
    // folder.
    void SetUp() override {
        ::setenv("TW_FAKE_ENGINE_DIR", fake_.path().c_str(), 1);
        register_engine_commands(bodies_, app_, engine_, {"https://127.0.0.1:8443", "localhost"});
    }
    // Takes any JSON value, not just a string, so that a wrongly typed argument can be sent
    // through the same path.
    BodyAnswer decode(const json& hwaccel) { return bodies_.decode_codecs(json{{"hwaccel", hwaccel}}); }
    std::size_t log_lines() const {
        const auto text = app_.shell_log_text();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // Declared before app_, whose log folder path is built from it. The bodies keep a reference to
    // app_, so they are declared after it and destroyed first.
    test::TempFolder logs_;
    FakeEngineFolder fake_;
    RecordingApp app_{logs_.path() / "logs"};
    CommandBodies bodies_;
    std::shared_ptr<Engine> engine_ = std::make_shared<Engine>();
};

TEST_F(CodecProbe, FirstCallProbesLaterCallsWithTheSameChoiceAnswerFromTheCache) {
    // The engine stays alive after its line, so the answer has to come from reading that line and
    // not from the end of the output.
    fake_.probe_script("dump\n" + probe_line(R"(["h264","hevc"])") + "await never\n");
    auto first = decode("");
    ASSERT_FALSE(first.error) << *first.error;
    EXPECT_EQ(first.value, json::array({"h264", "hevc"}));
    ASSERT_EQ(fake_.runs().size(), 1u);
    EXPECT_NE(app_.shell_log_text().find("] decode h264,hevc\n"), std::string::npos) << app_.shell_log_text();
    EXPECT_EQ(log_lines(), 1u);

    // The probe run: one argument, the log folder, nothing but its output pipe.
    const auto dump = fake_.dump(fake_.runs().front());
    EXPECT_EQ(dump["argv"].size(), 2u);
    EXPECT_EQ(dump["argv"][1], "--probe");
    EXPECT_EQ(dump["cwd"], app_.log_folder().string());
    EXPECT_EQ(dump["stdin"], "/dev/null");
    EXPECT_EQ(dump["stderr"], "/dev/null");
    EXPECT_EQ(dump["fds"], json::array({0, 1, 2}));
    EXPECT_FALSE(dump["env"].contains("TW_SESSION_TOKEN"));
    // It stays in the shell's job, which waits for it (a stream run does not).
    EXPECT_EQ(dump["processGroup"], ::getpgrp());
    // The probe engine was ended once its line was read.
    EXPECT_NE(::kill(dump["pid"].get<pid_t>(), 0), 0);

    // A second probe would add both a run and a log line; unchanged counts show that the answer
    // came from the cache.
    auto second = decode("");
    EXPECT_EQ(second.value, json::array({"h264", "hevc"}));
    EXPECT_EQ(fake_.runs().size(), 1u);
    EXPECT_EQ(log_lines(), 1u);
}

// The choice is only the cache key: the engine is started with the same --probe argument for each.
// Two choices called twice therefore give two runs, not four and not one.
TEST_F(CodecProbe, EachDecoderChoiceProbesAndIsCachedApart) {
    fake_.probe_script("dump\n" + probe_line(R"(["av1"])"));
    EXPECT_EQ(decode("auto").value, json::array({"av1"}));
    EXPECT_EQ(decode("cuda").value, json::array({"av1"}));
    EXPECT_EQ(fake_.runs().size(), 2u);
    EXPECT_EQ(decode("auto").value, json::array({"av1"}));
    EXPECT_EQ(decode("cuda").value, json::array({"av1"}));
    EXPECT_EQ(fake_.runs().size(), 2u);
}

struct AnswerCase {
    const char* name;
    std::string script;
    json answer;  // null: no list
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Takes only the parameter interface, since CodecProbe already derives from ::testing::Test and
// TestWithParam would bring in that base a second time.
class ProbeAnswers : public CodecProbe, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ProbeAnswers, KeepsOnlyKnownNamesAndCachesOnlyALis) {
    const auto& c = GetParam();
    fake_.probe_script("dump\n" + c.script);
    auto answer = decode("none");
    // Even the rows without a list must pass this: an engine that gives no usable codec yields
    // null, not an error.
    ASSERT_FALSE(answer.error) << *answer.error;
    EXPECT_EQ(answer.value, c.answer);
    const std::string log = app_.shell_log_text();
    if (c.answer.is_null()) {
        EXPECT_NE(log.find("] decode: the engine did not answer --probe\n"), std::string::npos) << log;
        // Nothing cached: the next call probes again.
        decode("none");
        EXPECT_EQ(fake_.runs().size(), 2u);
    } else {
        decode("none");
        EXPECT_EQ(fake_.runs().size(), 1u);
    }
}

// In UnknownNamesDropped, 7 and null are skipped as non-strings, while "vp9" and "H264" fail the
// exact, case-sensitive comparison, which leaves "av1". In OtherLinesBeforeTheProbeLine, the array
// holding "probe" is not an object, so reading goes on to the next line.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeAnswers,
    ::testing::Values(
        AnswerCase{"RepeatsKeptInOrder", probe_line(R"(["hevc","h264","hevc"])"), json::array({"hevc", "h264", "hevc"})},
        AnswerCase{"UnknownNamesDropped", probe_line(R"(["vp9","av1",7,null,"H264"])"), json::array({"av1"})},
        AnswerCase{"OnlyUnknownNames", probe_line(R"(["h265","H264"])"), nullptr},
        AnswerCase{"EmptyList", probe_line("[]"), nullptr},
        AnswerCase{"NotAnArray", probe_line(R"("h264")"), nullptr},
        AnswerCase{"NoCodecsMember", "out @tw {\"event\":\"probe\"}\n", nullptr},
        AnswerCase{"ExitsWithoutAProbeLine", "out @tw {\"event\":\"connecting\"}\nexit 0\n", nullptr},
        AnswerCase{"OtherLinesBeforeTheProbeLine",
                   "out launcher starting\nout @tw {\"event\":\"x\"}\nout @tw [\"probe\"]\n" +
                       probe_line(R"(["h264"])"),
                   json::array({"h264"})},
        AnswerCase{"LineThatIsNotUtf8Skipped", "hex 4074772022ff0a\n" + probe_line(R"(["hevc"])"),
                   json::array({"hevc"})},
        AnswerCase{"OnlyTheFirstProbeLineCounts", probe_line(R"(["av1"])") + probe_line(R"(["h264"])"),
                   json::array({"av1"})}),
    [](const auto& info) { return std::string(info.param.name); });

// The choice is compared exactly, with no trimming or case folding, and before the cache or the
// log folder is touched. That is why neither a run nor a shell.log may exist afterwards.
TEST_F(CodecProbe, UnknownDecoderChoicesAreRefusedBeforeAnythingStarts) {
    fake_.probe_script("dump\n" + probe_line(R"(["h264"])"));
    for (const char* choice : {"AUTO", "dxva", " auto", "vaapi "}) {
        auto answer = decode(choice);
        ASSERT_TRUE(answer.error) << choice;
        EXPECT_EQ(*answer.error, "invalid decoder");
    }
    EXPECT_FALSE(fake_.has("runs"));
    EXPECT_FALSE(std::filesystem::exists(app_.log_folder() / "shell.log"));
}

// Both failures come from reading the argument, so they are reported as argument errors and
// decode_codecs is not entered.
TEST_F(CodecProbe, ArgumentMustBeAString) {
    auto missing = bodies_.decode_codecs(json::object());
    ASSERT_TRUE(missing.argument_error);
    EXPECT_EQ(missing.argument_error->key, "hwaccel");
    EXPECT_EQ(missing.argument_error->reader_text, "command decode_codecs missing required key hwaccel");
    auto number = decode(1);
    ASSERT_TRUE(number.argument_error);
    EXPECT_EQ(number.argument_error->reader_text, "invalid type: integer `1`, expected a string");
}

// This takes the real five seconds, as the command offers no way to pass a shorter wait. The
// "connecting" line is read but does not end the reading, since only a "probe" event does.
TEST_F(CodecProbe, SilentEngineIsEndedAfterFiveSeconds) {
    fake_.probe_script("dump\nout @tw {\"event\":\"connecting\"}\nawait never\n");
    const auto begin = Clock::now();
    auto answer = decode("");
    const auto waited = Clock::now() - begin;
    EXPECT_FALSE(answer.error);
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_GE(waited, kProbeWait);
    ASSERT_EQ(fake_.runs().size(), 1u);
    const pid_t pid = fake_.dump(fake_.runs().front())["pid"].get<pid_t>();
    // Signal 0 only asks whether the process exists. An ended child that nobody has waited for
    // would still be found, so this also depends on probe_codecs reaping it after the kill.
    EXPECT_NE(::kill(pid, 0), 0) << "the probe engine still runs";
    EXPECT_NE(app_.shell_log_text().find("] decode: the engine did not answer --probe\n"), std::string::npos);
}

TEST_F(CodecProbe, EngineThatEndsWithoutAProbeLineIsNotWaitedFor) {
    fake_.probe_script("exit 2\n");
    const auto begin = Clock::now();
    auto outcome = probe_codecs(fake_.path() / "unused", app_.log_folder(), std::chrono::minutes(10));
    EXPECT_TRUE(outcome.start_error);  // that program does not exist
    std::error_code ec;
    // probe_codecs uses the folder as the working directory but does not create it; on the
    // command's path that is done before the probe.
    std::filesystem::create_directories(app_.log_folder(), ec);
    auto engine = engine_path();
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(engine));
    outcome = probe_codecs(std::get<std::filesystem::path>(engine), app_.log_folder(), std::chrono::minutes(10));
    EXPECT_TRUE(outcome.codecs.empty());
    EXPECT_FALSE(outcome.start_error);
    // The wait was cut short by the end of the output, far inside its ten minutes.
    EXPECT_LT(Clock::now() - begin, std::chrono::minutes(1));
}

// The iterator's own descriptor is counted too, so the number is only good for comparing two
// calls.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(CodecProbe, AChildOfTheEngineThatHoldsItsOutputDoesNotHoldTheProbe) {
    // The engine ends at once without a probe line; the child it leaves behind
    // keeps the output pipe open far longer than the wait.
    fake_.probe_script("dump\nlinger 30000\nexit 0\n");
    std::error_code ec;
    std::filesystem::create_directories(app_.log_folder(), ec);
    auto engine = engine_path();
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(engine));
    const std::size_t before = open_descriptors();
    // The lingering child's 30000 ms outlast both the 300 ms wait and the 20 seconds allowed
    // below, so a result in time means that the deadline ended the reading.
    auto probe = std::async(std::launch::async, [&] {
        return probe_codecs(std::get<std::filesystem::path>(engine), app_.log_folder(), std::chrono::milliseconds(300));
    });
    ASSERT_EQ(probe.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the probe is still reading";
    EXPECT_TRUE(probe.get().codecs.empty());
    // Nothing of the probe is left reading: its end of the pipe is closed.
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(fake_.runs().size(), 1u);
}

TEST_F(CodecProbe, OverlappingCallsForOneDecoderChoiceShareOneEngineRun) {
    // The probe line is held back until "go" is released, which keeps the first probe running
    // while the other calls arrive.
    fake_.probe_script("dump\nawait go\n" + probe_line(R"(["h264"])") + "await never\n");
    constexpr int kCalls = 4;
    std::vector<std::future<BodyAnswer>> calls;
    calls.push_back(std::async(std::launch::async, [&] { return decode("vaapi"); }));
    // Once a run is recorded, the first call has entered its ProbeRun in the engine state, so the
    // later calls find it and wait instead of becoming owners.
    ASSERT_TRUE(test::wait_until([&] { return fake_.runs().size() == 1; }));
    for (int i = 1; i < kCalls; ++i) calls.push_back(std::async(std::launch::async, [&] { return decode("vaapi"); }));
    // Give the later calls time to start an engine of their own, if they would.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fake_.release("go");
    for (auto& call : calls) {
        auto answer = call.get();
        ASSERT_FALSE(answer.error) << *answer.error;
        EXPECT_EQ(answer.value, json::array({"h264"}));
    }
    EXPECT_EQ(fake_.runs().size(), 1u);
    EXPECT_EQ(log_lines(), 1u);  // one "decode h264"
}

// The exception leaves the block while the lock is held, which poisons the cache. The next call is
// then refused at its cache lookup, before any engine is started.
TEST_F(CodecProbe, PoisonedCacheRefuses) {
    try {
        auto held = engine_->codec_cache.lock();
        throw std::runtime_error("failed while holding the cache");
    } catch (const std::runtime_error&) {
    }
    auto answer = decode("");
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(*answer.error, "engine state poisoned");
}

}  // namespace
}  // namespace tw::shell
