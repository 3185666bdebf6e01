#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "connectivity/turn_log.h"
#include "main/modes.h"
#include "session/log_ring.h"

namespace tw {

// Start-up points the TURN module's sink at the engine log, so a TURN line
// lands in the session's log ring (and from there in the uploaded log).
TEST(Startup, TurnLogLinesReachTheEngineLog) {
    char dir[] = "/tmp/tw_startup_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);

    ASSERT_EQ(turn_log_callback.load(), &default_turn_log_sink);
    engine_startup();
    EXPECT_NE(turn_log_callback.load(), &default_turn_log_sink);

    testing::internal::CaptureStderr();
    turn_log(2, "TURN: allocation refused by %s", "relay-7");
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("[TURN"), std::string::npos);

    bool found = false;
    for (const auto& line : log_ring().snapshot().tail) {
        if (line.find("TURN: allocation refused by relay-7") != std::string::npos &&
            line.find("warn") != std::string::npos) {
            found = true;
        }
    }
    EXPECT_TRUE(found) << "the TURN line did not reach the engine log at warn level";

    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
}

}  // namespace tw
