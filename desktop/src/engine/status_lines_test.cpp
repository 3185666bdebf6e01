/*
 * Checks the status line parser with a table of texts and the line reader with real pipes. Reader
 * tests that let the output end go through `lines_of`, where a second thread writes the bytes in
 * pieces and closes its end while the calling thread reads. The tests for the deadline and for a
 * handler that stops build their own pipe and keep the write end open, so the end of the output
 * cannot be what makes the reader return.
 */
#include "engine/status_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

struct LineCase {
    const char* name;
    std::string line;
    std::string value;  // the value's JSON text, or "" when the line is not forwarded
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class StatusLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(StatusLine, ValueOrNothing) {
    const auto& c = GetParam();
    auto v = status_line_value(c.line);
    if (c.value.empty()) {
        // The message is evaluated only when the check fails, and then `v` holds a value to dump.
        EXPECT_FALSE(v) << v->dump();
    } else {
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, nlohmann::json::parse(c.value));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusLine,
    ::testing::Values(LineCase{"Event", R"(@tw {"event":"connecting"})", R"({"event":"connecting"})"},
                      LineCase{"BlanksAround", "@tw   {\"event\":\"x\"}  \t", R"({"event":"x"})"},
                      LineCase{"AnyValue", "@tw 42", "42"},
                      LineCase{"Array", "@tw [1,\"a\"]", "[1,\"a\"]"},
                      LineCase{"NoPrefix", R"({"event":"connecting"})", ""},
                      LineCase{"UpperPrefix", R"(@TW {"event":"connecting"})", ""},
                      LineCase{"PrefixWithoutBlank", R"(@tw{"event":"connecting"})", ""},
                      LineCase{"BrokenJson", R"(@tw {"event":)", ""},
                      LineCase{"TwoValues", R"(@tw {} {})", ""},
                      LineCase{"TrailingText", R"(@tw {"a":1}x)", ""},
                      LineCase{"OnlyPrefix", "@tw ", ""},
                      LineCase{"Short", "@tw", ""},
                      LineCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeds `bytes` through a pipe in small pieces and collects the lines.
std::vector<std::string> lines_of(const std::string& bytes, std::size_t piece = 7, std::size_t* overlong = nullptr) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Writing needs its own thread: a pipe holds a limited amount, so a large write would block
    // for good if the reading started only afterwards.
    std::thread writer([&] {
        for (std::size_t i = 0; i < bytes.size(); i += piece) {
            auto n = std::min(piece, bytes.size() - i);
            EXPECT_EQ(::write(fds[1], bytes.data() + i, n), static_cast<ssize_t>(n));
        }
        ::close(fds[1]);
    });
    std::vector<std::string> lines;
    OutputReading options;
    if (overlong) options.on_overlong = [overlong] { ++*overlong; };
    read_output_lines(
        fds[0],
        [&](const std::string& l) {
            lines.push_back(l);
            return true;
        },
        options);
    writer.join();
    ::close(fds[0]);
    return lines;
}

TEST(OutputLines, SplitsAtLineFeedsAndDropsTheCarriageReturn) {
    // Only one carriage return goes with the line feed, so "c\r\r\n" gives "c\r"; the empty line
    // between two line feeds is delivered too.
    EXPECT_EQ(lines_of("a\nb\r\n\nc\r\r\nlast"), (std::vector<std::string>{"a", "b", "", "c\r", "last"}));
    EXPECT_EQ(lines_of(""), std::vector<std::string>{});
}

TEST(OutputLines, LinesLongerThanTheBufferStayWhole) {
    // 20000 bytes take at least three reads of the 8192-byte buffer, so the line has to be joined
    // across reads.
    const std::string big(20000, 'x');
    EXPECT_EQ(lines_of(big + "\n" + big + "y\nz\n", 3000), (std::vector<std::string>{big, big + "y", "z"}));
}

TEST(OutputLines, ALineOverTheBoundIsDroppedOnceAndReadingGoesOn) {
    const std::string longest(kMaxOutputLine, 'x');
    const std::string endless(kMaxOutputLine * 40, 'y');  // far more than one line may hold
    std::size_t dropped = 0;
    // `longest` is exactly 65536 bytes and passes; with "z" it is 65537 and is dropped. The last
    // endless line has no line feed, yet it is counted and not delivered.
    EXPECT_EQ(lines_of("a\n" + endless + "\nb\n" + longest + "\n" + longest + "z\nc\n" + endless, 8192, &dropped),
              (std::vector<std::string>{"a", "b", longest, "c"}));
    EXPECT_EQ(dropped, 3u);  // the two endless lines and the one a byte too long
}

TEST(OutputLines, ReadingEndsAtTheDeadlineWhileTheOutputStaysOpen) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], "one\n", 4), 4);
    std::vector<std::string> seen;
    OutputReading options;
    // "one" is already in the pipe and is delivered at once; the next wait then runs until the 200
    // ms are over.
    options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // The writer end stays open (as when a child of the engine holds it): only the deadline ends the reading.
    read_output_lines(
        fds[0],
        [&](const std::string& l) {
            seen.push_back(l);
            return true;
        },
        options);
    EXPECT_EQ(seen, std::vector<std::string>{"one"});
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(OutputLines, ALineThatIsNotUtf8IsSkippedAndReadingGoesOn) {
    // 0xFF never occurs in UTF-8, and 0xC3 must be followed by a continuation byte, which 0x28 is
    // not.
    EXPECT_EQ(lines_of("before\n@tw {\"event\":\"\xFF\"}\nbad \xC3\x28 too\r\nafter\n"),
              (std::vector<std::string>{"before", "after"}));
}

TEST(OutputLines, StopsWhenTheHandlerSaysSo) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Both lines are in the pipe before reading starts, so the stop must also hold back "two",
    // which is already waiting.
    ASSERT_EQ(::write(fds[1], "one\ntwo\n", 8), 8);
    std::vector<std::string> seen;
    // The writer end stays open: returning proves the reader stopped on its own.
    read_output_lines(fds[0], [&](const std::string& l) {
        seen.push_back(l);
        return false;
    });
    EXPECT_EQ(seen, std::vector<std::string>{"one"});
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace tw::shell
