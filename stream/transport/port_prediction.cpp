/*
 * Builds an ordered list of ports to probe, likeliest passes first. Every pass goes through one
 * helper that clamps, drops repeats and stops at 64 entries, so the order of the loops decides
 * which guesses survive.
 */
#include "transport/port_prediction.h"

#include <algorithm>

namespace tw {

bool is_port_dependent(std::uint8_t kind) {
    return kind == static_cast<std::uint8_t>(NatKind::PdmSeq) || kind == static_cast<std::uint8_t>(NatKind::PdmPba) ||
           kind == static_cast<std::uint8_t>(NatKind::PdmRand);
}

std::vector<std::uint16_t> predict_ports(std::uint16_t port, const NatProfile& profile) {
    std::vector<std::uint16_t> out;
    if (port == 0) return out;
    out.reserve(kMaxPredictedPorts);
    out.push_back(port);
    if (!is_port_dependent(profile.kind)) return out;

    const long p = port;
    const long d = profile.delta == 0 ? 1 : std::min<long>(profile.delta, 32);
    auto add = [&](long candidate) {
        if (out.size() >= kMaxPredictedPorts) return;
        // Clamping comes before the duplicate check, so guesses past an edge collapse into one
        // entry.
        const auto v = static_cast<std::uint16_t>(std::clamp<long>(candidate, 1025, 65534));
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    };

    for (long k = 1; k <= 24; ++k) add(p + k);
    if (d != 1) {
        for (long k = 1; k <= 16; ++k) add(p + k * d);
    }
    for (long k = 1; k <= 8; ++k) add(p - k);
    const long lo = profile.minimum, hi = profile.maximum;
    if (lo != 0 && hi >= lo && hi - lo >= 1 && hi - lo <= 4096) {
        // Spreads 13 points over the range, both ends included: 20000..21200 gives steps of 100.
        for (long k = 0; k <= 12; ++k) add(lo + (k * (hi - lo)) / 12);
    }
    for (long j = 17; j <= 48; ++j) add(p + j * d);
    // Adds something only when the delta is not 1.
    for (long k = 25; k <= 48; ++k) add(p + k);
    return out;
}

}  // namespace tw
