/*
 * Stateless formulas for one statistics tick; the caller keeps the counters and passes them in.
 */
#include "session/stats_arithmetic.h"

#include <cmath>

namespace tw::stats {

float decoded_fps(std::uint32_t frames, double dt_seconds) {
    if (!(dt_seconds > 0.001)) return 0.0f;
    return static_cast<float>(static_cast<double>(frames) / dt_seconds);
}

float loss_pct(std::uint64_t expected, std::uint64_t received) {
    // Also keeps the unsigned subtraction below from wrapping, as when 120 arrive for 100
    // expected.
    if (expected == 0 || received >= expected) return 0.0f;
    return static_cast<float>(static_cast<double>(expected - received) * 100.0 /
                              static_cast<double>(expected));
}

float arrival_jitter_ms(double sum_ms, double sum_sq_ms, std::uint64_t count) {
    if (count < 2) return 0.0f;
    const double n = static_cast<double>(count);
    const double mean = sum_ms / n;
    double variance = sum_sq_ms / n - mean * mean;
    // Written as a negation so that NaN becomes 0 as well.
    if (!(variance > 0.0)) variance = 0.0;
    return static_cast<float>(std::sqrt(variance));
}

float smooth_rtt(float smoothed_ms, float sample_ms) {
    // 40 followed by 50 gives 0.7 * 40 + 0.3 * 50 = 43.
    const float weight = smoothed_ms < 0.01f ? 1.0f : kRttWeight;
    return (1.0f - weight) * smoothed_ms + weight * sample_ms;
}

}  // namespace tw::stats
