/*
 * Pairs each echo with the latest probe through shared flags: sending decides whether that probe
 * is alone, and the first echo not older than it uses up the wait. Calls are expected in event
 * order; nothing here locks.
 */
#include "transport/probe_rtt_tracker.h"

#include <algorithm>

namespace tw {
namespace {
constexpr std::int64_t kAloneGapUs = 400000;    // a probe sent this soon after another is not alone
constexpr std::int64_t kEchoLimitUs = 2000000;  // echoes later than this are not timed
constexpr float kSmoothing = 0.3f;
}  // namespace

void ProbeRttTracker::on_probe_sent(std::int64_t now_us) {
    const std::int64_t since = now_us - last_send;
    alone = !sent || (since >= kAloneGapUs && (!awaiting || since >= kEchoLimitUs));
    last_send = std::max(last_send, now_us);
    sent = true;
    awaiting = true;
}

ProbeRttTracker::Result ProbeRttTracker::on_echo(std::int64_t now_us, float* sample_ms) {
    if (!sent) {
        ++untimed;
        return kNeverSent;
    }
    // Leaves the probe awaited, so a later echo can still be timed.
    if (now_us < last_send) {
        ++untimed;
        return kTooLate;
    }
    if (!awaiting) {
        ++untimed;
        return kAlreadyTaken;
    }
    // Cleared before the remaining checks, so even an echo that gives no sample makes the
    // following ones count as already taken.
    awaiting = false;
    if (!alone) {
        ++untimed;
        return kNotAlone;
    }
    if (now_us - last_send > kEchoLimitUs) {
        ++untimed;
        return kTooLate;
    }
    const float sample = static_cast<float>(now_us - last_send) / 1000.0f;
    if (samples == 0) {
        smoothed = sample;
        minimum = sample;
    } else {
        smoothed += kSmoothing * (sample - smoothed);
        minimum = std::min(minimum, sample);
    }
    ++samples;
    last = sample;
    if (sample_ms != nullptr) *sample_ms = sample;
    return kSample;
}

}  // namespace tw
