#pragma once
// Round-trip estimate from echoed probes. All probes of a path are the same
// bytes, so only the first echo after a probe that was alone in flight can be
// matched to its send time; every other echo is counted as untimed.
#include <cstdint>

namespace tw {

struct ProbeRttTracker {
    enum Result : std::uint8_t {
        kSample = 0,       // a sample was taken
        kNotAlone = 1,     // the probe was not alone in flight
        kAlreadyTaken = 2, // the echo for the last probe was already taken
        kTooLate = 3,      // more than 2 s after the send, or before it
        kNeverSent = 4,    // no probe was ever sent
    };

    std::int64_t last_send = 0;  // microseconds
    bool sent = false;
    bool awaiting = false;
    bool alone = false;
    float smoothed = 0.0f;  // ms
    float last = 0.0f;      // ms
    float minimum = 0.0f;   // ms
    std::uint64_t samples = 0;
    std::uint64_t untimed = 0;

    void on_probe_sent(std::int64_t now_us);
    Result on_echo(std::int64_t now_us, float* sample_ms);
};

}  // namespace tw
