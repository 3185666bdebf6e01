#pragma once
// Measures a played tone: the power at one frequency (Goertzel), the
// strongest frequency in a range, and the level of one channel.
#include <cstddef>
#include <vector>

namespace tw::sim {

// One channel of interleaved samples.
std::vector<float> channel_of(const std::vector<float>& interleaved, int channel, int channels);

// Mean power of the component at `hz`: a sine of amplitude A at that frequency gives about A*A/2.
double goertzel_power(const std::vector<float>& mono, double hz, double sample_rate);

// The frequency with the most power between lo_hz and hi_hz, in steps of step_hz.
double dominant_frequency(const std::vector<float>& mono, double sample_rate, double lo_hz, double hi_hz,
                          double step_hz);

// The tone's frequency as a player that is sometimes late plays it: the median of the
// dominant frequency of each 100 ms piece. A device that ran dry for a moment gets a
// few milliseconds of silence, which shifts the rest of the tone in time; over a whole
// second such a jump in phase (half a cycle of 1500 Hz after 5 ms) moves the strongest
// frequency by several steps, while only the one piece that holds it is off.
double steady_frequency(const std::vector<float>& mono, double sample_rate, double lo_hz, double hi_hz,
                        double step_hz);

double rms(const std::vector<float>& mono);

// The samples from `from` to `to` (clamped).
std::vector<float> slice(const std::vector<float>& mono, std::size_t from, std::size_t to);

// Index of the first sample whose magnitude exceeds `threshold`, or the size when none does.
std::size_t first_above(const std::vector<float>& mono, float threshold);

}  // namespace tw::sim
