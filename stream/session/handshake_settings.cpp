/*
 * Supplies the handshake's timing set, either as built in or shrunk by one common factor. Scaling
 * works on a copy, so the original settings stay as they were.
 */
#include "session/handshake_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tw {

namespace {
std::int64_t scale_ms(std::int64_t ms, double factor) {
    const double v = std::round(static_cast<double>(ms) * factor);
    // With factor 0.01, 25 ms becomes 0.25, rounds to 0 and is raised to 1, so no wait or step
    // vanishes.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(v));
}
}  // namespace

HandshakeSettings HandshakeSettings::scaled(double factor) const {
    HandshakeSettings s = *this;
    // Durations are listed by hand: one added to the struct but not here would keep its full
    // length in scaled runs.
    for (std::int64_t* v : {&s.resolve_wait_ms, &s.budget_relay_ms, &s.budget_direct_ms,
                            &s.attempt_relay_ms, &s.attempt_direct_ms, &s.connect_try_ms,
                            &s.connect_pause_ms, &s.connect_pause_step_ms, &s.refused_pause_ms,
                            &s.timeout_pause_ms, &s.driver_pause_step_ms, &s.io_slice_ms,
                            &s.relay_timeout_class_ms}) {
        *v = scale_ms(*v, factor);
    }
    return s;
}

HandshakeSettings HandshakeSettings::defaults() {
    HandshakeSettings s;
#ifdef TW_TEST_HOOKS
    if (const char* text = std::getenv("TW_HANDSHAKE_TIME_SCALE"); text && *text) {
        char* end = nullptr;
        const double factor = std::strtod(text, &end);
        // The whole text must be a number above 0 and up to 1; "0.05x", "0" and "2" leave the
        // defaults unscaled.
        if (end && *end == '\0' && factor > 0.0 && factor <= 1.0) return s.scaled(factor);
    }
#endif
    return s;
}

}  // namespace tw
