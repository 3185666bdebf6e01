#pragma once
// Repeated warnings are thinned, so that a fault that repeats (or a peer that
// repeats it on purpose) cannot fill the log or slow the thread that writes:
// the first few are written, then one now and then with the count so far.
#include <cstdint>

namespace tw {

// Written before the thinning starts.
inline constexpr std::uint64_t kWarningsBeforeThinning = 5;

// True when the n-th occurrence (counted from 1) of a warning is written: the
// first five, then every `every`-th.
constexpr bool thinned(std::uint64_t n, std::uint64_t every) {
    return n <= kWarningsBeforeThinning || (every != 0 && n % every == 0);
}

}  // namespace tw
