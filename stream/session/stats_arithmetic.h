#pragma once
// The arithmetic of one statistics tick, kept apart from timers and sockets so
// each rule can be checked with a table.
#include <cstdint>

namespace tw::stats {

// Smoothing weight of a new round-trip sample; the first sample is taken whole.
inline constexpr float kRttWeight = 0.3f;

// Pictures per second: frames / dt when dt is more than 1 ms, else 0.
float decoded_fps(std::uint32_t frames, double dt_seconds);

// Loss in percent from the packets expected and received in a window: 0 when
// nothing was expected or at least as many arrived as were expected.
float loss_pct(std::uint64_t expected, std::uint64_t received);

// Standard deviation of packet inter-arrival times. `count` is the number of
// arrivals in the window (one more than the intervals summed) and is also the
// divisor; fewer than two arrivals give 0. A negative variance is clamped to 0.
float arrival_jitter_ms(double sum_ms, double sum_sq_ms, std::uint64_t count);

// The smoothed round trip after one sample.
float smooth_rtt(float smoothed_ms, float sample_ms);

}  // namespace tw::stats
