#include "session/stats_arithmetic.h"

#include <cmath>

#include <gtest/gtest.h>

namespace tw::stats {
namespace {

TEST(StatsArithmetic, DecodedFps) {
    struct Case {
        std::uint32_t frames;
        double dt;
        float fps;
    };
    const Case cases[] = {
        {6, 0.1, 60.0f},   {0, 0.1, 0.0f},     {12, 0.2, 60.0f},
        {5, 0.001, 0.0f},  // dt must be more than 1 ms
        {1, 0.0011, 909.0909f}, {3, -1.0, 0.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(decoded_fps(c.frames, c.dt), c.fps, 0.01f) << c.frames << " / " << c.dt;
}

TEST(StatsArithmetic, LossPercent) {
    struct Case {
        std::uint64_t expected, received;
        float loss;
    };
    const Case cases[] = {
        {100, 97, 3.0f}, {100, 100, 0.0f}, {100, 120, 0.0f}, {0, 0, 0.0f},
        {0, 5, 0.0f},    {3, 0, 100.0f},   {8, 7, 12.5f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(loss_pct(c.expected, c.received), c.loss) << c.expected << "/" << c.received;
}

// Accumulates `n` arrivals `gap_ms` apart the way the reporter does: the first
// arrival adds no interval, every later one adds its interval and its square.
struct Window {
    double sum = 0, sum_sq = 0;
    std::uint64_t count = 0;
};
Window arrivals(std::uint64_t n, double gap_ms) {
    Window w;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (w.count != 0) {
            w.sum += gap_ms;
            w.sum_sq += gap_ms * gap_ms;
        }
        ++w.count;
    }
    return w;
}

TEST(StatsArithmetic, JitterDividesByTheArrivalCount) {
    struct Case {
        std::uint64_t n;
        double gap;
        float jitter;
    };
    // 11 arrivals 10 ms apart: mean 100/11, variance 1000/11 - (100/11)^2, jitter ~2.875 ms.
    const double eleven = std::sqrt(1000.0 / 11.0 - (100.0 / 11.0) * (100.0 / 11.0));
    const Case cases[] = {
        {11, 10.0, static_cast<float>(eleven)},
        {1, 10.0, 0.0f},  // a single packet: fewer than two arrivals
        {0, 10.0, 0.0f},
        {2, 4.0, 2.0f},   // sum 4, sum_sq 16, n 2: mean 2, variance 8 - 4 = 4
    };
    for (const auto& c : cases) {
        const Window w = arrivals(c.n, c.gap);
        EXPECT_NEAR(arrival_jitter_ms(w.sum, w.sum_sq, w.count), c.jitter, 1e-4) << c.n << " arrivals";
    }
    EXPECT_NEAR(arrival_jitter_ms(100.0, 1000.0, 11), 2.875f, 0.001f);
}

TEST(StatsArithmetic, JitterClampsANegativeVariance) {
    // Rounding can push sum_sq/n below mean^2; the result must be 0, not NaN.
    EXPECT_EQ(arrival_jitter_ms(30.0, 449.9999, 2), 0.0f);
    EXPECT_FALSE(std::isnan(arrival_jitter_ms(30.0, 449.9999, 2)));
}

TEST(StatsArithmetic, RoundTripSmoothing) {
    struct Case {
        float previous, sample, result;
    };
    const Case cases[] = {
        {0.0f, 40.0f, 40.0f},     // first sample taken whole
        {0.005f, 40.0f, 40.0f},   // below 0.01 counts as no value yet
        {40.0f, 50.0f, 43.0f},    // 30 % of the difference
        {43.0f, 13.0f, 34.0f},
        {0.01f, 10.0f, 3.007f},
    };
    for (const auto& c : cases) EXPECT_NEAR(smooth_rtt(c.previous, c.sample), c.result, 1e-3) << c.previous << "," << c.sample;
}

}  // namespace
}  // namespace tw::stats
