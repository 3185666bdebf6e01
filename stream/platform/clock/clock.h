#pragma once
// The engine-wide monotonic clock in microseconds.
//
// Production reads CLOCK_MONOTONIC. Tests install a manual clock so time rules
// (watchdogs, cadences, time-outs) can be driven without sleeping.
#include <atomic>
#include <cstdint>

namespace tw {

// Microseconds of a monotonic clock; never goes backwards, never fails.
std::uint64_t now_us();

namespace clock {

// Raw monotonic reading, ignoring any test override.
std::uint64_t monotonic_us();

// A clock that only moves when told to; install it with ManualClockScope.
class ManualClock {
public:
    explicit ManualClock(std::uint64_t start_us = 1'000'000) : now_(start_us) {}
    std::uint64_t now() const { return now_.load(std::memory_order_acquire); }
    void set(std::uint64_t us) { now_.store(us, std::memory_order_release); }
    void advance_us(std::uint64_t us) { now_.fetch_add(us, std::memory_order_acq_rel); }
    void advance_ms(std::uint64_t ms) { advance_us(ms * 1000); }

private:
    std::atomic<std::uint64_t> now_;
};

// While alive, now_us() reads the given manual clock (process-wide).
class ManualClockScope {
public:
    explicit ManualClockScope(ManualClock& clock);
    ~ManualClockScope();
    ManualClockScope(const ManualClockScope&) = delete;
    ManualClockScope& operator=(const ManualClockScope&) = delete;

private:
    ManualClock* previous_;
};

}  // namespace clock
}  // namespace tw
