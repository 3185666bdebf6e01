// The hello line: its token, and the byte-by-byte check of a client's first line.
#include "connectivity/relay_hello.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tw {
namespace {

// 41 bytes: the 9-byte prefix and 32 digits, so the exact line is decided by its line feed at byte
// 42.
const std::string kExpected = "TWRELAY1 0123456789abcdef0123456789abcdef";

struct Outcome {
    HelloLineReader::Step step;
    std::string reason;
    std::size_t consumed;  // bytes fed until the reader decided
};

// Stops at the first answer other than More, so consumed shows how much input the reader took.
// Input that ends undecided reports its full length.
Outcome feed_all(const std::string& bytes) {
    HelloLineReader reader(kExpected);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto step = reader.feed(bytes[i]);
        if (step != HelloLineReader::Step::More) return {step, reader.reason(), i + 1};
    }
    return {HelloLineReader::Step::More, reader.reason(), bytes.size()};
}

TEST(HelloLine, TokensAreFreshLowerCaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string token = make_hello_token();
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
        seen.insert(token);
    }
    // A chance match between 128-bit tokens is far too rare to matter, so a smaller set means the
    // generator repeated itself.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(HelloLine, ReaderDecidesAtTheLineFeedAndConsumesNothingBehindIt) {
    using Step = HelloLineReader::Step;
    struct Case {
        const char* name;
        std::string bytes;
        Step step;
        const char* reason;
        std::size_t consumed;
    };
    std::string wrong = kExpected;
    // Only the last digit changes, from f to e, which shows that the comparison reaches the final
    // byte.
    wrong.back() = 'e';
    // consumed includes the line feed and carriage returns: 41 + 1 for the exact line, 41 + 2 with
    // one carriage return. The NUL case passes the length 10 because a plain C string would end at
    // the NUL; that byte replaces the first digit, so the line keeps its 41 bytes.
    const Case cases[] = {
        {"exact line", kExpected + "\n{\"type\":\"auth\"}\n", Step::Accepted, "", kExpected.size() + 1},
        {"carriage return", kExpected + "\r\nrest", Step::Accepted, "", kExpected.size() + 2},
        {"last digit wrong", wrong + "\n", Step::Refused, "wrong hello line", kExpected.size() + 1},
        {"one byte short", kExpected.substr(1) + "\n", Step::Refused, "wrong hello line", kExpected.size()},
        {"one byte more", kExpected + "0\n", Step::Refused, "wrong hello line", kExpected.size() + 2},
        {"two carriage returns", kExpected + "\r\r\n", Step::Refused, "wrong hello line", kExpected.size() + 3},
        {"empty line", "\n", Step::Refused, "wrong hello line", 1},
        {"128 bytes still waiting", std::string(128, 'x'), Step::More, "", 128},
        {"129th byte", std::string(200, 'x'), Step::Refused, "hello line too long", 129},
        {"a NUL inside", std::string("TWRELAY1 \0", 10) + kExpected.substr(10) + "\n", Step::Refused, "wrong hello line",
         kExpected.size() + 1},
    };
    for (const auto& c : cases) {
        const Outcome o = feed_all(c.bytes);
        EXPECT_EQ(o.step, c.step) << c.name;
        EXPECT_EQ(o.reason, c.reason) << c.name;
        EXPECT_EQ(o.consumed, c.consumed) << c.name;
    }
}

TEST(HelloLine, ADecisionIsFinal) {
    HelloLineReader reader(kExpected);
    // These 41 bytes all get More, since equality is not judged before the line feed.
    for (char c : kExpected) reader.feed(c);
    EXPECT_EQ(reader.feed('\n'), HelloLineReader::Step::Accepted);
    // A byte after the decision gets the stored result and is not compared.
    EXPECT_EQ(reader.feed('x'), HelloLineReader::Step::Accepted);
    EXPECT_TRUE(hello_line_matches("abc", "abc"));
    EXPECT_FALSE(hello_line_matches("abc", "abd"));
    // A matching prefix is not enough; the lengths must agree too.
    EXPECT_FALSE(hello_line_matches("abc", "abcd"));
}

}  // namespace
}  // namespace tw
