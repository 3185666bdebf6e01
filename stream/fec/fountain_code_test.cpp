// Recovery properties of our fountain code, through the Wirehair calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fec/fountain_decoder.h"
#include "fec/gf_region.h"
#include "fec/repair_coefficients.h"
#include "fec/wirehair.h"
#include "testing/fec_test_support.h"
#include "tests/support/need.h"

namespace tw::fec {
namespace {

using testing::distinct_ids;
using testing::EncodedMessage;
using testing::feed_and_recover;
using testing::loss_pattern;

class BackendScope {
public:
    explicit BackendScope(RegionBackend b) : previous_(region_backend()) { ok_ = set_region_backend(b); }
    ~BackendScope() { set_region_backend(previous_); }
    bool ok() const { return ok_; }

private:
    RegionBackend previous_;
    bool ok_ = false;
};

class FountainCode : public ::testing::TestWithParam<RegionBackend> {
protected:
    void SetUp() override {
        ASSERT_EQ(wirehair_init(), Wirehair_Success);
        scope_ = std::make_unique<BackendScope>(GetParam());
        TW_NEED(scope_->ok(), "the back end " << region_backend_name(GetParam()) << " (ISA-L: libisal-dev when built)");
    }
    std::unique_ptr<BackendScope> scope_;
};

// With every repair id below 256 the code is MDS: any K distinct blocks give
// the message, and the K-th is the one that turns NeedMore into Success.
TEST_P(FountainCode, AnyKBlocksWithIdsBelow256RecoverAtExactlyK) {
    std::mt19937 rng(1234);
    const std::uint32_t ks[] = {2, 3, 4, 5, 7, 8, 9, 16, 33, 64, 100, 127, 128};
    const std::uint32_t block_sizes[] = {1, 7, 65, 1161, 1162};
    int trials = 0;
    for (std::uint32_t k : ks) {
        for (std::uint32_t b : block_sizes) {
            const int reps = k <= 16 ? 12 : 4;
            for (int rep = 0; rep < reps; ++rep) {
                // Short final block in half the trials.
                const std::uint32_t final_bytes = (rep % 2 == 0) ? b : 1 + rng() % b;
                EncodedMessage msg(rng, std::uint64_t{k - 1} * b + final_bytes, b);
                ASSERT_NE(msg.encoder, nullptr);
                const std::uint32_t max_missing = std::min<std::uint32_t>(k, 256 - k);
                const std::uint32_t missing = rep == 0 ? max_missing : rng() % (max_missing + 1);
                const auto repairs = distinct_ids(rng, k, 256, missing);
                const auto ids = loss_pattern(rng, k, missing, repairs, rep % 3 != 0);
                const auto r = feed_and_recover(msg, ids);
                ASSERT_TRUE(r.created);
                ASSERT_FALSE(r.unexpected_result);
                ASSERT_EQ(r.fed_at_success, k) << "K=" << k << " block=" << b << " missing=" << missing;
                ASSERT_TRUE(r.recovered_exact) << "K=" << k << " block=" << b << " missing=" << missing;
                ++trials;
            }
        }
    }
    EXPECT_GT(trials, 300);
}

// Beyond 128 blocks (the video path's symbol ids run up to K + 127, and any id
// may be used): random losses within the repair budget recover byte-exact, and
// needing more than exactly K blocks is rare.
TEST_P(FountainCode, LargeMessagesRecoverWithinTheRepairBudget) {
    std::mt19937 rng(99);
    struct Case {
        std::uint32_t k, block, max_missing, trials;
    };
    const bool portable = GetParam() == RegionBackend::Portable;
    std::vector<Case> cases = {{129, 1162, 64, 20}, {200, 333, 100, 20}, {256, 1163, 128, 10}, {500, 1162, 20, 10},
                               {1024, 1161, 50, 4}, {4096, 1162, 128, portable ? 1u : 3u}};
    int beyond_k = 0, total = 0;
    for (const auto& c : cases) {
        for (std::uint32_t t = 0; t < c.trials; ++t) {
            EncodedMessage msg(rng, std::uint64_t{c.k} * c.block - (t % 2 ? rng() % c.block : 0), c.block);
            ASSERT_NE(msg.encoder, nullptr);
            const std::uint32_t missing = 1 + rng() % c.max_missing;
            // Video-style symbol ids K + 0..127 in half the trials, arbitrary 32-bit ids in the other.
            const auto repairs = (t % 2 == 0) ? distinct_ids(rng, c.k, c.k + 128, std::min(missing + 3, 128u))
                                              : distinct_ids(rng, c.k, 0xFFFFFFFFull, missing + 3);
            const auto ids = loss_pattern(rng, c.k, missing, repairs, false);
            const auto r = feed_and_recover(msg, ids);
            ASSERT_TRUE(r.created);
            ASSERT_FALSE(r.unexpected_result);
            ASSERT_NE(r.fed_at_success, 0u) << "K=" << c.k << " missing=" << missing << " not recovered";
            ASSERT_GE(r.fed_at_success, c.k);
            ASSERT_TRUE(r.recovered_exact) << "K=" << c.k << " missing=" << missing;
            beyond_k += r.fed_at_success > c.k;
            ++total;
        }
    }
    EXPECT_LE(beyond_k, 3) << beyond_k << " of " << total << " needed more than K blocks";
}

INSTANTIATE_TEST_SUITE_P(Fec, FountainCode, ::testing::Values(RegionBackend::Portable, RegionBackend::Isal),
                         [](const auto& info) {
                             return std::string(info.param == RegionBackend::Isal ? "isal" : "portable");
                         });

// The failure rate at exactly K blocks with hashed coefficients (ids from 256
// on), measured on small blocks: it must stay near the 1/256 of a random
// square matrix over GF(256). The README's figure comes from the benchmark.
TEST(FountainCodeRate, FailuresAtExactlyKAreRare) {
    ASSERT_EQ(wirehair_init(), Wirehair_Success);
    std::mt19937 rng(2024);
    const int trials = 3000;
    int failed_at_k = 0, never = 0;
    for (int t = 0; t < trials; ++t) {
        const std::uint32_t k = 300;
        EncodedMessage msg(rng, std::uint64_t{k} * 8, 8);
        const std::uint32_t missing = 2 + rng() % 30;
        const auto repairs = distinct_ids(rng, 256 + k, 1u << 20, missing + 4);
        const auto r = feed_and_recover(msg, loss_pattern(rng, k, missing, repairs, true));
        ASSERT_TRUE(r.created);
        if (r.fed_at_success == 0) {
            ++never;
            continue;
        }
        ASSERT_TRUE(r.recovered_exact);
        failed_at_k += r.fed_at_success > k;
    }
    EXPECT_EQ(never, 0);
    EXPECT_LT(failed_at_k, trials / 100) << failed_at_k << " of " << trials << " needed more than K blocks";
}

// Two hashed repair ids whose coefficients over columns a and b are
// proportional: together they say no more than one of them.
std::pair<std::uint32_t, std::uint32_t> dependent_pair(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t first = 1000;
    const std::uint8_t a0 = repair_coefficient(first, a), b0 = repair_coefficient(first, b);
    for (std::uint32_t id = first + 1; id < first + 200000; ++id)
        if (gf256::mul(a0, repair_coefficient(id, b)) == gf256::mul(repair_coefficient(id, a), b0)) return {first, id};
    return {first, 0};
}

struct RankFixture {
    static constexpr std::uint32_t k = 300, a = 10, b = 200, block = 16;
    std::mt19937 rng{5};
    EncodedMessage msg{rng, std::uint64_t{k} * block - 3, block};
    FountainDecoder dec;
    std::pair<std::uint32_t, std::uint32_t> pair = dependent_pair(a, b);

    FountainDecoder::Result feed(std::uint32_t id) {
        const auto blk = msg.block(id);
        return dec.decode(id, blk.data(), static_cast<std::uint32_t>(blk.size()));
    }
    // Every source but a and b, then the dependent pair: K blocks, rank 1 of 2.
    void feed_dependent_k_blocks() {
        ASSERT_NE(pair.second, 0u) << "no dependent pair found";
        ASSERT_TRUE(dec.init(msg.message.size(), block));
        for (std::uint32_t j = 0; j < k; ++j) {
            if (j != a && j != b) {
                ASSERT_EQ(feed(j), FountainDecoder::Result::NeedMore) << j;
            }
        }
        EXPECT_EQ(feed(pair.first), FountainDecoder::Result::NeedMore);
        EXPECT_EQ(feed(pair.second), FountainDecoder::Result::NeedMore);
        std::vector<std::uint8_t> out(msg.message.size());
        EXPECT_EQ(dec.recover(out.data(), out.size()), FountainDecoder::Result::NeedMore);
    }
    void expect_exact_message() {
        std::vector<std::uint8_t> out(msg.message.size());
        ASSERT_EQ(dec.recover(out.data(), out.size()), FountainDecoder::Result::Success);
        EXPECT_EQ(out, msg.message);
    }
};

// The rank check really tracks solvability: K blocks that do not determine the
// message give NeedMore, and a further independent repair block solves it.
TEST(FountainCodeRank, DependentRepairBlocksAreNotEnough) {
    RankFixture f;
    f.feed_dependent_k_blocks();
    EXPECT_EQ(f.feed(f.pair.second), FountainDecoder::Result::NeedMore);  // repeated: ignored
    EXPECT_EQ(f.feed(f.pair.first + 500000), FountainDecoder::Result::Success);
    f.expect_exact_message();
}

// A source block arriving after the system was set up removes its column:
// the one repair block left then determines the other missing block.
TEST(FountainCodeRank, LateSourceBlockCompletesTheSystem) {
    RankFixture f;
    f.feed_dependent_k_blocks();
    EXPECT_EQ(f.feed(RankFixture::a), FountainDecoder::Result::Success);
    f.expect_exact_message();
}

}  // namespace
}  // namespace tw::fec
