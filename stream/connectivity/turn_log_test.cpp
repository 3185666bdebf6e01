/*
 * Covers the process-wide TURN log sink with three kinds of sink: the default one, one that
 * records lines, and null. Tests that change the sink do it through a scope object that puts the
 * previous one back, so the default is in place again when they end.
 */
#include "connectivity/turn_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tw {
namespace {

// The callback is a plain function pointer without a context argument, so recorded lines have to
// be kept in a global.
std::vector<std::pair<int, std::string>> g_lines;
void record(std::int32_t level, const char* text) { g_lines.emplace_back(level, text); }

struct SinkScope {
    explicit SinkScope(TurnLogCallback cb) : previous(turn_log_callback.exchange(cb)) { g_lines.clear(); }
    ~SinkScope() { turn_log_callback.store(previous); }
    TurnLogCallback previous;
};

}  // namespace

TEST(TurnLog, DefaultSinkWritesTheLevelWordToStandardError) {
    EXPECT_EQ(turn_log_callback.load(), &default_turn_log_sink);
    // A level outside 0 to 3, here 9, is still written and gets the DEBUG word.
    const struct { int level; const char* expected; } table[] = {
        {0, "[TURN DEBUG] a\n"}, {1, "[TURN INFO] a\n"}, {2, "[TURN WARN] a\n"},
        {3, "[TURN ERROR] a\n"}, {9, "[TURN DEBUG] a\n"},
    };
    for (const auto& row : table) {
        testing::internal::CaptureStderr();
        turn_log(row.level, "%s", "a");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.expected);
    }
}

TEST(TurnLog, ReplacedSinkGetsFormattedLinesCutTo1023Bytes) {
    SinkScope scope(&record);
    turn_log(2, "TURN: allocation on %s:%d", "127.0.0.1", 3478);
    turn_log(1, "%s", std::string(5000, 'x').c_str());
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], std::make_pair(2, std::string("TURN: allocation on 127.0.0.1:3478")));
    EXPECT_EQ(g_lines[1].first, 1);
    EXPECT_EQ(g_lines[1].second, std::string(1023, 'x'));
}

TEST(TurnLog, NullSinkDropsLines) {
    SinkScope scope(nullptr);
    testing::internal::CaptureStderr();
    turn_log(3, "nothing");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(g_lines.empty());
}

}  // namespace tw
