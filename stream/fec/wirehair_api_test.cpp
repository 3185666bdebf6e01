// The Wirehair calls, call by call: what each returns in each state.
#include <wirehair/wirehair.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "testing/fec_test_support.h"

namespace {

using tw::fec::testing::EncodedMessage;

// GoogleTest builds a new fixture for each test, so the generator restarts from the same seed. The
// message bytes of a test therefore do not depend on which other tests ran before it.
class WirehairApi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(wirehair_init(), Wirehair_Success); }
    std::mt19937 rng{42};
};

TEST_F(WirehairApi, InitAcceptsOnlyVersionTwo) {
    EXPECT_EQ(wirehair_init_(2), Wirehair_Success);
    EXPECT_NE(wirehair_init_(1), Wirehair_Success);
    EXPECT_NE(wirehair_init_(3), Wirehair_Success);
}

// Each case goes through both create calls, which must agree on the limits. The block count is the
// message length divided by the block length, rounded up: 1163 bytes in blocks of 1162 make two
// blocks, and 64000 * 16 + 1 bytes in blocks of 16 make 64001, one too many.
TEST_F(WirehairApi, MessageSizesFromTwoTo64000Blocks) {
    struct Case {
        std::uint64_t bytes;
        std::uint32_t block;
        bool ok;
    } cases[] = {
        {1162, 1162, false},         // one block
        {1163, 1162, true},          // two blocks, the second one byte long
        {2 * 1162, 1162, true},      // two whole blocks
        {64000ull * 16, 16, true},   // the largest count
        {64000ull * 16 + 1, 16, false},
        {0, 16, false},
        {100, 0, false},
    };
    for (const auto& c : cases) {
        WirehairCodec dec = wirehair_decoder_create(nullptr, c.bytes, c.block);
        EXPECT_EQ(dec != nullptr, c.ok) << c.bytes << "/" << c.block;
        wirehair_free(dec);
        // The extra byte keeps the vector non-empty for the zero-length case, so the encoder has a
        // real pointer there and the refusal comes from the size.
        std::vector<std::uint8_t> msg(c.bytes + 1, 1);
        WirehairCodec enc = wirehair_encoder_create(nullptr, msg.data(), c.bytes, c.block);
        EXPECT_EQ(enc != nullptr, c.ok) << c.bytes << "/" << c.block;
        wirehair_free(enc);
    }
    wirehair_free(nullptr);  // ignored
}

TEST_F(WirehairApi, NeedMoreUntilSolvableThenRecoverExact) {
    const std::uint32_t k = 10, b = 100;
    EncodedMessage msg(rng, k * b - 40, b);  // last block 60 bytes
    WirehairCodec dec = wirehair_decoder_create(nullptr, msg.message.size(), b);
    ASSERT_NE(dec, nullptr);
    // (wirehair_recover before success is not refused by the library: callers
    // recover only after wirehair_decode said Success, see fountain.h.)
    std::vector<std::uint8_t> out(msg.message.size(), 0xAB);
    // Sources 0..6 and 9 (9 is the short one) and repair k: nine of ten; then repair k + 40.
    for (std::uint32_t id : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u, k}) {
        const auto blk = msg.block(id);
        // The length passed is the block's own, because id 9 carries only 60 bytes while the
        // others carry 100. Nine distinct blocks cannot determine ten, so NeedMore is certain here
        // whatever the coefficients are.
        ASSERT_EQ(wirehair_decode(dec, id, blk.data(), static_cast<std::uint32_t>(blk.size())), Wirehair_NeedMore) << id;
    }
    // Repeats count for nothing, data or repair.
    for (std::uint32_t id : {3u, k, 9u}) {
        const auto blk = msg.block(id);
        // Nine distinct blocks are in by now, so counting even one of these repeats would bring
        // the total to ten and could end the wait too early.
        EXPECT_EQ(wirehair_decode(dec, id, blk.data(), static_cast<std::uint32_t>(blk.size())), Wirehair_NeedMore) << id;
    }
    // Not MDS: the tenth distinct block usually completes the message, and a
    // further one settles the rare case where it does not.
    WirehairResult res = Wirehair_NeedMore;
    std::uint32_t repairs = 0;
    for (std::uint32_t id : {k + 40, k + 41, k + 42}) {
        if (res == Wirehair_Success) break;
        const auto blk = msg.block(id);
        res = wirehair_decode(dec, id, blk.data(), b);
        ++repairs;
    }
    ASSERT_EQ(res, Wirehair_Success);
    // The loop can feed three repairs, but only one spare beyond the tenth block is accepted. With
    // the Cauchy coefficients of repair_coefficients.h, ids 10 and 50 already settle the two
    // missing sources 7 and 8; the spare is room for a library without that guarantee.
    EXPECT_LE(repairs, 2u);
    ASSERT_EQ(wirehair_recover(dec, out.data(), out.size()), Wirehair_Success);
    EXPECT_EQ(out, msg.message);
    std::vector<std::uint8_t> again(msg.message.size());
    // Recovering a second time must give the same bytes, so the first call may not use up the
    // decoder's state.
    ASSERT_EQ(wirehair_recover(dec, again.data(), again.size()), Wirehair_Success);
    EXPECT_EQ(again, msg.message);
    wirehair_free(dec);
}

TEST_F(WirehairApi, AllSourceBlocksSucceedWithoutRepairs) {
    const std::uint32_t k = 6, b = 33;
    EncodedMessage msg(rng, k * b, b);
    WirehairCodec dec = wirehair_decoder_create(nullptr, msg.message.size(), b);
    // Feeds ids 5 down to 0. The test compares before it decrements, so the body sees 0 as its
    // last value and the unsigned counter wraps only after the loop has ended.
    for (std::uint32_t id = k; id-- > 0;) {
        const auto blk = msg.block(id);
        EXPECT_EQ(wirehair_decode(dec, id, blk.data(), b), id == 0 ? Wirehair_Success : Wirehair_NeedMore) << id;
    }
    std::vector<std::uint8_t> out(msg.message.size());
    ASSERT_EQ(wirehair_recover(dec, out.data(), out.size()), Wirehair_Success);
    EXPECT_EQ(out, msg.message);
    wirehair_free(dec);
}

TEST_F(WirehairApi, RepairIdsFarBeyondTheBlockCount) {
    const std::uint32_t k = 40, b = 64;
    EncodedMessage msg(rng, k * b, b);
    // All four ids are 256 or above, so in our code they take the hashed coefficients. The last is
    // the largest 32-bit id; row_seed widens the id to 64 bits before adding 1, so it does not
    // wrap to zero.
    const std::uint32_t repair_ids[] = {k + 1000, 65535, 1u << 31, 0xFFFFFFFFu};
    WirehairCodec dec = wirehair_decoder_create(nullptr, msg.message.size(), b);
    // Skips sources 0 to 3, leaving 36 of 40 blocks; the four repairs then bring exactly the
    // number needed, with none to spare.
    for (std::uint32_t id = 4; id < k; ++id) {
        const auto blk = msg.block(id);
        ASSERT_EQ(wirehair_decode(dec, id, blk.data(), b), Wirehair_NeedMore);
    }
    WirehairResult res = Wirehair_NeedMore;
    for (std::uint32_t id : repair_ids) {
        const auto blk = msg.block(id);
        ASSERT_EQ(blk.size(), b);
        // Only the result of the last repair is checked after the loop, since the earlier ones
        // cannot complete the message. The coefficients follow from the ids alone, so whether
        // these four rows suffice does not vary with the message.
        res = wirehair_decode(dec, id, blk.data(), b);
    }
    ASSERT_EQ(res, Wirehair_Success);
    std::vector<std::uint8_t> out(msg.message.size());
    ASSERT_EQ(wirehair_recover(dec, out.data(), out.size()), Wirehair_Success);
    EXPECT_EQ(out, msg.message);
    wirehair_free(dec);
}

// What the interface promises for blocks of the wrong length and missing
// buffers. (The last block one byte too long is refused by our code but taken
// by the library; callers always pass the exact length, so neither is tested.)
TEST_F(WirehairApi, WrongLengthsAndMissingBuffersAreInvalidInput) {
    const std::uint32_t k = 5, b = 50;
    EncodedMessage msg(rng, k * b - 10, b);  // last block 40 bytes
    WirehairCodec dec = wirehair_decoder_create(nullptr, msg.message.size(), b);
    std::vector<std::uint8_t> buf(2 * b, 7);
    EXPECT_EQ(wirehair_decode(dec, 0, buf.data(), b - 1), Wirehair_InvalidInput);
    EXPECT_EQ(wirehair_decode(dec, 0, buf.data(), b + 1), Wirehair_InvalidInput);
    // Forty bytes is right for the short last source block, id 4, but this is repair id 7, and
    // repair blocks are always a full 50 bytes.
    EXPECT_EQ(wirehair_decode(dec, k + 2, buf.data(), 40), Wirehair_InvalidInput);
    EXPECT_EQ(wirehair_decode(dec, 1, nullptr, b), Wirehair_InvalidInput);
    EXPECT_EQ(wirehair_decode(nullptr, 1, buf.data(), b), Wirehair_InvalidInput);
    // One byte less than the 40 that the last source block holds.
    EXPECT_EQ(wirehair_decode(dec, k - 1, buf.data(), 39), Wirehair_InvalidInput);
    // The message is not recoverable yet either, but the missing buffer must be reported ahead of
    // NeedMore.
    EXPECT_EQ(wirehair_recover(dec, nullptr, msg.message.size()), Wirehair_InvalidInput);
    // The invalid calls stored nothing: five real blocks are still needed.
    for (std::uint32_t id = 0; id < k; ++id) {
        const auto blk = msg.block(id);
        EXPECT_EQ(wirehair_decode(dec, id, blk.data(), static_cast<std::uint32_t>(blk.size())),
                  id + 1 == k ? Wirehair_Success : Wirehair_NeedMore);
    }
    std::vector<std::uint8_t> small(msg.message.size() - 1);
    // The message is complete by now, so the refusal can only come from the length: 239 bytes
    // offered for a message of 240.
    EXPECT_EQ(wirehair_recover(dec, small.data(), small.size()), Wirehair_InvalidInput);
    wirehair_free(dec);
}

TEST_F(WirehairApi, EncoderGivesSourceBlocksVerbatimAndWholeRepairBlocks) {
    const std::uint32_t k = 4, b = 100;
    // 317 bytes make four blocks, the last of 17 bytes, so k is the first repair id.
    EncodedMessage msg(rng, 3 * b + 17, b);
    std::vector<std::uint8_t> out(b);
    std::uint32_t written = 0;
    ASSERT_EQ(wirehair_encode(msg.encoder, 1, out.data(), b, &written), Wirehair_Success);
    EXPECT_EQ(written, b);
    EXPECT_EQ(0, std::memcmp(out.data(), msg.message.data() + b, b));
    ASSERT_EQ(wirehair_encode(msg.encoder, 3, out.data(), b, &written), Wirehair_Success);
    // A short source block is reported at its true length and not padded to the block size.
    EXPECT_EQ(written, 17u);
    EXPECT_EQ(0, std::memcmp(out.data(), msg.message.data() + 3 * b, 17));
    ASSERT_EQ(wirehair_encode(msg.encoder, k, out.data(), b, &written), Wirehair_Success);
    EXPECT_EQ(written, b);
    // A repair block needs all 100 bytes of room, however short the last source block is.
    EXPECT_EQ(wirehair_encode(msg.encoder, k, out.data(), b - 1, &written), Wirehair_InvalidInput);
    EXPECT_EQ(wirehair_encode(msg.encoder, 0, out.data(), b, nullptr), Wirehair_InvalidInput);
}

TEST_F(WirehairApi, ReusedCodecStartsAfresh) {
    const std::uint32_t b = 20;
    EncodedMessage first(rng, 3 * b, b);
    WirehairCodec dec = wirehair_decoder_create(nullptr, first.message.size(), b);
    // Feeds two of three blocks and stops, so the decoder is left holding unfinished state for the
    // reuse below to discard.
    for (std::uint32_t id = 0; id < 2; ++id) {
        const auto blk = first.block(id);
        wirehair_decode(dec, id, blk.data(), b);
    }
    EncodedMessage second(rng, 5 * b, b);
    // Ownership of dec passes to this call, which is why only again is used and freed afterwards.
    WirehairCodec again = wirehair_decoder_create(dec, second.message.size(), b);
    ASSERT_NE(again, nullptr);
    for (std::uint32_t id = 0; id < 5; ++id) {
        const auto blk = second.block(id);
        // Blocks left over from the first message would shift the point of success or make ids 0
        // and 1 count as repeats. Success exactly at the fifth block shows that nothing was kept.
        EXPECT_EQ(wirehair_decode(again, id, blk.data(), b), id == 4 ? Wirehair_Success : Wirehair_NeedMore);
    }
    std::vector<std::uint8_t> out(second.message.size());
    ASSERT_EQ(wirehair_recover(again, out.data(), out.size()), Wirehair_Success);
    EXPECT_EQ(out, second.message);
    wirehair_free(again);
}

TEST_F(WirehairApi, LargestMessageWithAFewLossesRecovers) {
    const std::uint32_t k = 64000, b = 16;
    EncodedMessage msg(rng, std::uint64_t{k} * b, b);
    ASSERT_NE(msg.encoder, nullptr);
    WirehairCodec dec = wirehair_decoder_create(nullptr, msg.message.size(), b);
    ASSERT_NE(dec, nullptr);
    // The losses include both ends of the index range, 0 and 63999, where an off-by-one at the
    // largest block count would show.
    const std::uint32_t lost[] = {0, 777, 31999, 63999};
    for (std::uint32_t id = 0; id < k; ++id) {
        if (std::find(std::begin(lost), std::end(lost), id) != std::end(lost)) continue;
        const auto blk = msg.block(id);
        ASSERT_EQ(wirehair_decode(dec, id, blk.data(), b), Wirehair_NeedMore);
    }
    WirehairResult res = Wirehair_NeedMore;
    // Four repairs are the least that can replace four losses. The other four are spares, because
    // these ids lie above 255, where a square system of hashed rows can be singular; the loop
    // stops at the first Success.
    for (std::uint32_t r = 0; r < 8 && res != Wirehair_Success; ++r) {
        const auto blk = msg.block(k + r);
        res = wirehair_decode(dec, k + r, blk.data(), b);
    }
    ASSERT_EQ(res, Wirehair_Success);
    std::vector<std::uint8_t> out(msg.message.size());
    ASSERT_EQ(wirehair_recover(dec, out.data(), out.size()), Wirehair_Success);
    EXPECT_EQ(out, msg.message);
    wirehair_free(dec);
}

}  // namespace
