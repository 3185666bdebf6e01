/*
 * Measures tones in blocks of float samples with a Goertzel filter. One filter run gives the power
 * at one frequency; a scan repeats it over a range, and the steady measurement repeats the scan
 * for every tenth of a second and takes the median. The functions keep no state between calls.
 * Measurements expect a single channel, so interleaved audio goes through channel_of first.
 */
#include "sim/agent/tone_analysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw::sim {

std::vector<float> channel_of(const std::vector<float>& interleaved, int channel, int channels) {
    std::vector<float> out;
    out.reserve(interleaved.size() / static_cast<std::size_t>(channels));
    for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size();
         i += static_cast<std::size_t>(channels)) {
        out.push_back(interleaved[i]);
    }
    return out;
}

double goertzel_power(const std::vector<float>& mono, double hz, double sample_rate) {
    if (mono.empty()) return 0.0;
    const double w = 2.0 * std::numbers::pi * hz / sample_rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (float x : mono) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // |X(f)|^2 of a sine with amplitude A over N samples is about (A*N/2)^2;
    // scaled so that the result is the sine's mean power A*A/2.
    const double n = static_cast<double>(mono.size());
    return 2.0 * power / (n * n);
}

double dominant_frequency(const std::vector<float>& mono, double sample_rate, double lo_hz, double hi_hz,
                          double step_hz) {
    double best_hz = lo_hz;
    // Lies below any real power, so the first candidate is taken even for silence. On a tie the
    // lower frequency stays, and empty input gives lo_hz.
    double best = -1.0;
    // The small slack keeps hi_hz in the scan when adding step_hz repeatedly lands a hair above
    // it.
    for (double hz = lo_hz; hz <= hi_hz + 1e-9; hz += step_hz) {
        const double p = goertzel_power(mono, hz, sample_rate);
        if (p > best) {
            best = p;
            best_hz = hz;
        }
    }
    return best_hz;
}

double steady_frequency(const std::vector<float>& mono, double sample_rate, double lo_hz, double hi_hz,
                        double step_hz) {
    // At 48000 Hz a piece is 4800 samples; 10000 samples give two pieces and the last 400 are not
    // measured.
    const auto piece = static_cast<std::size_t>(sample_rate / 10);
    std::vector<double> found;
    for (std::size_t at = 0; piece > 0 && at + piece <= mono.size(); at += piece) {
        found.push_back(dominant_frequency(slice(mono, at, at + piece), sample_rate, lo_hz, hi_hz, step_hz));
    }
    // Input shorter than one piece is scanned as a whole.
    if (found.empty()) return dominant_frequency(mono, sample_rate, lo_hz, hi_hz, step_hz);
    // For an even count this picks the upper middle value: index 2 of 4.
    std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(found.size() / 2), found.end());
    return found[found.size() / 2];
}

double rms(const std::vector<float>& mono) {
    if (mono.empty()) return 0.0;
    double sum = 0.0;
    for (float x : mono) sum += static_cast<double>(x) * x;
    return std::sqrt(sum / static_cast<double>(mono.size()));
}

std::vector<float> slice(const std::vector<float>& mono, std::size_t from, std::size_t to) {
    to = std::min(to, mono.size());
    // Clamped after `to`, so a reversed range gives an empty result.
    from = std::min(from, to);
    return std::vector<float>(mono.begin() + static_cast<std::ptrdiff_t>(from),
                              mono.begin() + static_cast<std::ptrdiff_t>(to));
}

std::size_t first_above(const std::vector<float>& mono, float threshold) {
    for (std::size_t i = 0; i < mono.size(); ++i) {
        if (std::fabs(mono[i]) > threshold) return i;
    }
    return mono.size();
}

}  // namespace tw::sim
