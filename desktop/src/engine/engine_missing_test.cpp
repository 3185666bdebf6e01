// The shell with no engine program beside it.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "engine/engine_commands.h"
#include "tests/support/recording_app.h"

namespace tw::shell {
namespace {

using nlohmann::json;

// Nothing sets up a fake engine here, so the tests hold only while no tarnwhistle-stream lies in
// the folder of the test executable, which is where engine_path looks through /proc/self/exe.
class EngineMissing : public ::testing::Test {
protected:
    void SetUp() override { register_engine_commands(bodies_, app_, engine_, {"https://127.0.0.1:8443", "localhost"}); }
    test::TempFolder logs_;
    test::RecordingApp app_{logs_.path() / "logs"};
    CommandBodies bodies_;
    std::shared_ptr<Engine> engine_ = std::make_shared<Engine>();
};

// Both commands answer with this one text: a fixed beginning, then the system's words for ENOENT,
// which is error 2 on Linux.
const char* kNoEngine = "could not start the stream engine: No such file or directory (os error 2)";

TEST_F(EngineMissing, StartAnswersAndLogsWhyTheEngineDidNotStart) {
    json target = {{"sessionId", "0f3a-11"}, {"host", "127.0.0.1"}, {"controlPort", 1}, {"videoPort", 2},
                   {"audioPort", 3},         {"inputPort", 4},      {"token", "t"},     {"codec", "h264"},
                   {"fps", 60},              {"bitrateKbps", 20000}};
    auto answer = bodies_.start_stream(json{{"target", target}, {"backend", "https://127.0.0.1:8443"}, {"accessToken", "a"}});
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(*answer.error, kNoEngine);
    const auto log = app_.shell_log_text();
    // This line is written before the spawn, so a failed start leaves it in the log too, followed
    // by the reason.
    EXPECT_NE(log.find("] start_stream session 0f3a-11 host 127.0.0.1 h264 60fps 20000kbps\n"), std::string::npos);
    EXPECT_NE(log.find(std::string("] ") + kNoEngine + "\n"), std::string::npos) << log;
    // The failed spawn returns before the "starting" event, so the page hears of the failure only
    // through the answer.
    EXPECT_TRUE(app_.actions().empty());
    // No engine is held: stopping finds nothing to do.
    auto held = engine_->child->lock();
    // The outer test says the state is not poisoned, the inner one that the slot is empty.
    ASSERT_TRUE(held);
    EXPECT_FALSE(**held);
}

TEST_F(EngineMissing, CodecProbeAnswersAndLogsWhyTheEngineDidNotStart) {
    auto answer = bodies_.decode_codecs(json{{"hwaccel", "auto"}});
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(*answer.error, kNoEngine);
    EXPECT_NE(app_.shell_log_text().find(std::string("] decode: ") + kNoEngine + "\n"), std::string::npos);
    // Nothing cached: a later call tries again.
    auto again = bodies_.decode_codecs(json{{"hwaccel", "auto"}});
    ASSERT_TRUE(again.error);
}

}  // namespace
}  // namespace tw::shell
