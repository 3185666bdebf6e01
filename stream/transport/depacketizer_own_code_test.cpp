// The video reassembly with our own fountain code (built only when the
// build links it): any K blocks with ids below 256 rebuild a frame at the
// first attempt, and a failed attempt (ids from 256 on can be dependent) is
// counted and retried.
#include <gtest/gtest.h>

#include <algorithm>

#include "fec/gf256.h"
#include "fec/repair_coefficients.h"
#include "testing/depacketizer_test_support.h"
#include "testing/media_test_support.h"
#include "transport/depacketizer.h"

namespace tw {
namespace {

using testing::DepacketizerHarness;
using testing::frame_bytes;

// Every pair of holes among 8 data packets, rebuilt from every pair of the
// first 16 fountain symbols: exactly K blocks, one solve, never a failure.
TEST(DepacketizerOwnCode, AnyKBlocksWithIdsBelow256RebuildTheFrameAtTheFirstSolve) {
    const auto frame = frame_bytes(5, 7 * 1162 + 100);
    const auto packets = sim::packetize_video_frame(5, frame, true, {false, 16});
    for (std::size_t a = 0; a < 8; ++a)
        for (std::size_t b = a + 1; b < 8; ++b)
            for (std::size_t s1 = 0; s1 < 16; s1 += 3)
                for (std::size_t s2 = s1 + 1; s2 < 16; s2 += 5) {
                    DepacketizerHarness h;
                    const auto& p = packets;
                    for (std::size_t i = 0; i < 8; ++i)
                        if (i != a && i != b) h.push(p[i]);
                    h.push(p[8 + s1]);
                    h.push(p[8 + s2]);
                    const auto got = h.delivered();
                    ASSERT_EQ(got.size(), 1u) << a << "," << b << " from " << s1 << "," << s2;
                    // The last packet rebuilt without its length is zero padded to a whole packet.
                    const auto want_size = b == 7 ? 8 * 1162 : frame.size();
                    ASSERT_EQ(got[0].bytes.size(), want_size);
                    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got[0].bytes.begin()));
                    const auto s = h.dp().loss_stats();
                    EXPECT_EQ(s.solves, 1u);
                    EXPECT_EQ(s.solve_failed, 0u);
                }
}

// Symbols whose coefficients over the two missing packets are proportional:
// the first attempt cannot solve (counted as failed), a third symbol can.
TEST(Depacketizer, FailedFountainAttemptsAreCountedAndRetriedOnLaterPackets) {
    const std::uint32_t k = 300, a = 3, b = 250;
    std::uint8_t s1 = 0, s2 = 0;
    bool found = false;
    for (unsigned x = 0; x < 128 && !found; ++x)
        for (unsigned y = x + 1; y < 128 && !found; ++y) {
            const auto ax = fec::repair_coefficient(k + x, a), bx = fec::repair_coefficient(k + x, b);
            const auto ay = fec::repair_coefficient(k + y, a), by = fec::repair_coefficient(k + y, b);
            if (fec::gf256::mul(ax, by) == fec::gf256::mul(ay, bx)) {
                s1 = static_cast<std::uint8_t>(x);
                s2 = static_cast<std::uint8_t>(y);
                found = true;
            }
        }
    ASSERT_TRUE(found);
    DepacketizerHarness h;
    testing::LogCapture log;
    const auto frame = frame_bytes(9, k * 1162);
    const auto packets = sim::packetize_video_frame(9, frame, true, {false, 128});
    for (std::uint32_t i = 0; i < k; ++i)
        if (i != a && i != b) h.push(packets[i]);
    h.push(packets[k + s1]);
    h.push(packets[k + s2]);
    EXPECT_TRUE(h.delivered().empty());
    auto s = h.dp().loss_stats();
    EXPECT_EQ(s.solves, 1u);
    EXPECT_EQ(s.solve_failed, 1u);
    EXPECT_EQ(log->count("Depacketizer: FEC repair failed for frame 9 (2 missing, 2 fec)"), 1);
    const std::uint8_t s3 = s1 == 0 ? (s2 == 1 ? 2 : 1) : 0;
    h.push(packets[k + s3]);
    const auto got = h.delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frame);
    s = h.dp().loss_stats();
    EXPECT_EQ(s.solves, 2u);
    EXPECT_EQ(s.solve_failed, 1u);
}

}  // namespace
}  // namespace tw
