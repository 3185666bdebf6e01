/*
 * Checks the in-memory log through push and snapshot, with a fresh ring in each test. A snapshot
 * has two shapes, and the tests stand on both sides of the border: while the head still holds
 * every line that left the tail, the whole log comes back in tail and head is empty; after that
 * the two come back apart, with a count of the lines between them. The last test runs writers and
 * a reader together.
 */
#include "session/log_ring.h"

#include <gtest/gtest.h>

#include <thread>

namespace tw {
namespace {

std::string numbered(int i) { return "line " + std::to_string(i); }

// A cut line is 2044 bytes of text plus the 4-byte mark, so exactly 2048. 2048 bytes still pass
// whole; 2049 is the first size that is cut.
TEST(LogRing, LongLineIsCut) {
    LogRing ring;
    ring.push(std::string(3000, 'x'));
    ring.push(std::string(2048, 'y'));
    ring.push(std::string(2049, 'z'));
    const auto s = ring.snapshot();
    ASSERT_EQ(s.tail.size(), 3u);
    EXPECT_EQ(s.tail[0], std::string(2044, 'x') + " ...");
    EXPECT_EQ(s.tail[1], std::string(2048, 'y'));
    EXPECT_EQ(s.tail[2], std::string(2044, 'z') + " ...");
    EXPECT_EQ(s.tail[0].size(), 2048u);
}

TEST(LogRing, ShortLogIsCompleteInTail) {
    LogRing ring;
    for (int i = 1; i <= 1000; ++i) ring.push(numbered(i));
    const auto s = ring.snapshot();
    EXPECT_TRUE(s.head.empty());
    ASSERT_EQ(s.tail.size(), 1000u);
    EXPECT_EQ(s.tail.front(), "line 1");
    EXPECT_EQ(s.tail.back(), "line 1000");
    EXPECT_EQ(s.omitted, 0u);
}

TEST(LogRing, LinesLostBetweenHeadAndTail) {
    LogRing ring;
    // 10000 lines leave the tail; the head holds the first 1500 of them, so 8500 are omitted.
    for (int i = 1; i <= 50000; ++i) ring.push(numbered(i));
    const auto s = ring.snapshot();
    ASSERT_EQ(s.head.size(), 1500u);
    EXPECT_EQ(s.head.front(), "line 1");
    EXPECT_EQ(s.head.back(), "line 1500");
    ASSERT_EQ(s.tail.size(), 40000u);
    EXPECT_EQ(s.tail.front(), "line 10001");
    EXPECT_EQ(s.tail.back(), "line 50000");
    EXPECT_EQ(s.omitted, 8500u);
}

TEST(LogRing, JustOverTheTailLineLimitIsStillComplete) {
    LogRing ring;
    for (int i = 1; i <= 41500; ++i) ring.push(numbered(i));
    auto s = ring.snapshot();
    EXPECT_TRUE(s.head.empty());
    ASSERT_EQ(s.tail.size(), 41500u);
    // Index 1499 comes from the head and 1500 from the real tail, so the pair shows that the join
    // neither repeats nor skips a line.
    EXPECT_EQ(s.tail[1499], "line 1500");
    EXPECT_EQ(s.tail[1500], "line 1501");
    EXPECT_EQ(s.omitted, 0u);
    ring.push(numbered(41501));  // line 1501 leaves the tail and is in no head
    s = ring.snapshot();
    EXPECT_EQ(s.head.size(), 1500u);
    EXPECT_EQ(s.tail.size(), 40000u);
    EXPECT_EQ(s.omitted, 1u);
}

TEST(LogRing, TailByteLimit) {
    LogRing ring;
    const std::string big(2048, 'b');
    for (int i = 0; i < 4000; ++i) ring.push(big);
    const auto s = ring.snapshot();
    // 3072 lines of 2048 bytes are exactly 6 MiB; the 928 that left are all in the head.
    EXPECT_TRUE(s.head.empty());
    EXPECT_EQ(s.tail.size(), 4000u);
    EXPECT_EQ(s.omitted, 0u);

    LogRing more;
    // 1928 lines leave the tail, more than the head's 1500, so 428 are lost. The digit replaces
    // one byte and the size stays 2048.
    for (int i = 0; i < 5000; ++i) more.push(std::to_string(i % 10) + big.substr(1));
    const auto t = more.snapshot();
    EXPECT_EQ(t.head.size(), 1500u);
    EXPECT_EQ(t.tail.size(), 3072u);
    EXPECT_EQ(t.omitted, 5000u - 3072u - 1500u);
}

TEST(LogRing, LatestLineAlwaysStays) {
    LogRing ring;
    // Fill the tail to its byte limit, then one more line of full size.
    const std::string big(2048, 'c');
    for (int i = 0; i < 3072; ++i) ring.push(big);
    // This push moves one line out of the tail; the snapshot takes it back from the head, giving 1
    // + 3072 lines.
    ring.push(std::string(2048, 'd'));
    const auto s = ring.snapshot();
    ASSERT_FALSE(s.tail.empty());
    EXPECT_EQ(s.tail.back(), std::string(2048, 'd'));
    std::uint64_t bytes = 0;
    for (const auto& l : s.tail) bytes += l.size();
    // The complete log (head plus tail) is returned, so count only the real tail.
    EXPECT_EQ(s.tail.size(), 3073u);
    EXPECT_GT(bytes, LogRing::kTailBytes);  // head lines make up the difference
}

TEST(LogRing, ConcurrentPushesKeepCount) {
    LogRing ring;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&ring, t] {
            // 20000 short lines stay under both tail limits, so the final counts are exact however
            // the threads interleave.
            for (int i = 0; i < 5000; ++i) ring.push("t" + std::to_string(t) + " " + std::to_string(i));
        });
    std::thread reader([&ring] {
        for (int i = 0; i < 20; ++i) (void)ring.snapshot();
    });
    for (auto& th : threads) th.join();
    reader.join();
    const auto s = ring.snapshot();
    EXPECT_TRUE(s.head.empty());
    EXPECT_EQ(s.omitted, 0u);
    ASSERT_EQ(s.tail.size(), 20000u);
    // Each thread's lines arrive whole and in its own order.
    int next[4] = {0, 0, 0, 0};
    for (const auto& line : s.tail) {
        const int t = line[1] - '0';
        ASSERT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(next[t]));
        ++next[t];
    }
}

}  // namespace
}  // namespace tw
