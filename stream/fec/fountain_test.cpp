// Our interface over the compiled-in library: the blocks it encodes are the
// library's, and its decoder rebuilds a message from them.
#include "fec/fountain.h"

#include <gtest/gtest.h>
#include <wirehair/wirehair.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tw::fec {
namespace {

TEST(Fountain, BuiltInAndInitialised) {
    EXPECT_TRUE(fountain_built_in());
    EXPECT_TRUE(fountain_init());
    EXPECT_TRUE(fountain_init()) << "a second call answers the same";
}

TEST(Fountain, RefusesSizesTheLibraryRefuses) {
    EXPECT_EQ(FountainDecoder::create(1162, 1162), nullptr) << "one block";
    EXPECT_EQ(FountainDecoder::create(64001ull * 16, 16), nullptr);
    EXPECT_EQ(FountainDecoder::create(0, 16), nullptr);
    std::vector<std::uint8_t> m(100);
    EXPECT_EQ(FountainEncoder::create(m.data(), 100, 100), nullptr);
    EXPECT_NE(FountainEncoder::create(m.data(), 100, 50), nullptr);
}

// Messages of the sizes a session sees (K up to a few hundred blocks): each
// loses some of its blocks and is rebuilt from the rest and repair blocks
// from K on; one or two blocks beyond the number lost may be needed.
TEST(Fountain, RebuildsLostBlocksWithRepairBlocksWithinTwoExtra) {
    std::mt19937 rng(5);
    struct Case {
        std::uint32_t k, lost;
    } cases[] = {{2, 1}, {4, 2}, {10, 3}, {30, 5}, {128, 20}, {400, 40}};
    const std::uint32_t b = 1162;
    for (const auto& c : cases) {
        std::vector<std::uint8_t> message(std::uint64_t{c.k} * b - 7);
        for (auto& x : message) x = static_cast<std::uint8_t>(rng());
        auto enc = FountainEncoder::create(message.data(), message.size(), b);
        ASSERT_NE(enc, nullptr);
        // The wrapper's blocks are the library's.
        WirehairCodec direct = wirehair_encoder_create(nullptr, message.data(), message.size(), b);
        std::vector<std::uint8_t> ours(b), theirs(b);
        std::uint32_t n1 = 0, n2 = 0;
        ASSERT_TRUE(enc->encode(c.k + 3, ours.data(), b, n1));
        ASSERT_EQ(wirehair_encode(direct, c.k + 3, theirs.data(), b, &n2), Wirehair_Success);
        wirehair_free(direct);
        EXPECT_EQ(n1, n2);
        EXPECT_EQ(ours, theirs);

        std::vector<std::uint32_t> ids(c.k);
        for (std::uint32_t i = 0; i < c.k; ++i) ids[i] = i;
        std::shuffle(ids.begin(), ids.end(), rng);
        ids.resize(c.k - c.lost);
        auto dec = FountainDecoder::create(message.size(), b);
        ASSERT_NE(dec, nullptr);
        std::vector<std::uint8_t> block(b);
        FountainResult r = FountainResult::NeedMore;
        for (std::uint32_t id : ids) {
            std::uint32_t n = 0;
            ASSERT_TRUE(enc->encode(id, block.data(), b, n));
            r = dec->decode(id, block.data(), n);
            ASSERT_EQ(r, FountainResult::NeedMore) << "K=" << c.k;
        }
        std::uint32_t repairs = 0;
        while (r != FountainResult::Success && repairs < c.lost + 2) {
            std::uint32_t n = 0;
            ASSERT_TRUE(enc->encode(c.k + repairs, block.data(), b, n));
            r = dec->decode(c.k + repairs, block.data(), n);
            ASSERT_NE(r, FountainResult::Error);
            ++repairs;
        }
        ASSERT_EQ(r, FountainResult::Success) << "K=" << c.k << " after " << repairs << " repair blocks";
        EXPECT_GE(repairs, c.lost);
        std::vector<std::uint8_t> out(message.size(), 0xEE);
        ASSERT_TRUE(dec->recover(out.data(), out.size()));
        EXPECT_EQ(out, message) << "K=" << c.k;
    }
}

TEST(Fountain, WrongLengthIsAnError) {
    auto dec = FountainDecoder::create(4 * 100, 100);
    ASSERT_NE(dec, nullptr);
    std::vector<std::uint8_t> block(101);
    EXPECT_EQ(dec->decode(0, block.data(), 99), FountainResult::Error);
    EXPECT_EQ(dec->decode(0, block.data(), 101), FountainResult::Error);
    std::vector<std::uint8_t> out(400);
    EXPECT_FALSE(dec->recover(out.data(), out.size())) << "nothing to recover yet";
}

}  // namespace
}  // namespace tw::fec
