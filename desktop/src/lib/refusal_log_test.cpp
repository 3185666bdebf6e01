/*
 * Checks the thinning rule on chosen counts and over a million refusals, then the finished lines
 * of RefusalLog: their number, the count added to later ones, and how long, split or multi-line
 * addresses come out.
 */
#include "lib/refusal_log.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

TEST(RefusalLog, TheFirstFiveThenACountAtEachStepOfTheCountsOwnOrder) {
    // The last two rows reach the largest interval that fits 64 bits, 10^19: the count equal to it
    // is logged, the maximum is not a multiple of it.
    const struct {
        std::uint64_t n;
        bool logged;
    } cases[] = {
        {1, true},       {5, true},      {6, false},     {99, false},    {100, true},
        {150, false},    {900, true},    {999, false},   {1000, true},   {1100, false},
        {2000, true},    {9000, true},   {10000, true},  {11000, false}, {20000, true},
        {10'000'000'000'000'000'000ULL, true},           {std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal_logged(c.n), c.logged) << c.n;
    // However long a page goes on, the lines grow with the count's logarithm.
    std::uint64_t lines = 0;
    for (std::uint64_t n = 1; n <= 1'000'000; ++n) lines += refusal_logged(n);
    // Five first lines, nine for each of the four decades from 100 to 900000, and the millionth:
    // 42 in all.
    EXPECT_EQ(lines, 5u + 9u * 4u + 1u);  // 100..900, 1000..9000, 10^4.., 10^5.., 10^6
}

TEST(RefusalLog, LinesNameABoundedEscapedAddressAndLaterOnesTheirCount) {
    RefusalLog log("refused: ");
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i)
        if (auto line = log.next("https://a.example/p")) lines.push_back(*line);
    // Five, then nine for 100 to 900, then the 1000th. Index 5 is therefore the 100th refusal and
    // index 14 the last.
    ASSERT_EQ(lines.size(), 15u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i], "refused: https://a.example/p");
    EXPECT_EQ(lines[5], "refused: https://a.example/p (100 so far)");
    EXPECT_EQ(lines[14], "refused: https://a.example/p (1000 so far)");
    EXPECT_EQ(log.count(), 1000u);

    // A fresh log, because its five cases must all fall among the first five refusals: those are
    // logged without a count, and a sixth would give no line to compare.
    RefusalLog other("refused: ");
    const std::string host = "https://a.example/";
    const std::string full = host + std::string(kMaxRefusedAddress - host.size(), 'x');  // as long as a line names
    // One byte below the limit, so the two-byte character appended below straddles it and has to
    // go entirely.
    const std::string short_of_one = full.substr(0, kMaxRefusedAddress - 1);
    const struct {
        std::string address;
        std::string named;
    } cases[] = {
        {full, full},
        {full + "y", full + "..."},
        {host + std::string(4096, 'x'), full + "..."},
        // Never half of a character.
        {short_of_one + "\xC3\xA9", short_of_one + "..."},
        // Nothing of the address starts a line of its own.
        {"https://a.example/a\nb\r", "https://a.example/a\\nb\\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(other.next(c.address), "refused: " + c.named) << c.address.substr(0, 40);
}

}  // namespace
}  // namespace tw::shell
