#include "platform/clock/clock.h"

#include <time.h>

namespace tw {
namespace {
std::atomic<clock::ManualClock*> g_override{nullptr};
}

namespace clock {

std::uint64_t monotonic_us() {
    // CLOCK_MONOTONIC gives seconds and nanoseconds separately, so the
    // conversion cannot overflow over any machine uptime.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

ManualClockScope::ManualClockScope(ManualClock& clock)
    : previous_(g_override.exchange(&clock, std::memory_order_acq_rel)) {}

ManualClockScope::~ManualClockScope() { g_override.store(previous_, std::memory_order_release); }

}  // namespace clock

std::uint64_t now_us() {
    if (auto* manual = g_override.load(std::memory_order_acquire)) return manual->now();
    return clock::monotonic_us();
}

}  // namespace tw
