#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tw {

TEST(Clock, MonotonicClockMovesForwardInMicroseconds) {
    const auto a = now_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto b = now_us();
    EXPECT_GE(b - a, 1500u);      // at least the sleep, in microseconds
    EXPECT_LT(b - a, 2'000'000u); // and not in nanoseconds
}

TEST(Clock, ManualClockOverridesAndRestores) {
    clock::ManualClock manual(5'000'000);
    {
        clock::ManualClockScope scope(manual);
        EXPECT_EQ(now_us(), 5'000'000u);
        manual.advance_ms(250);
        EXPECT_EQ(now_us(), 5'250'000u);
    }
    // Back on the real clock, which is far from the manual value's next tick.
    const auto real = now_us();
    EXPECT_NE(real, 5'250'000u);
    EXPECT_GE(clock::monotonic_us(), real);
}

}  // namespace tw
