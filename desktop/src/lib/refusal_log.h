#pragma once
// The lines about what the window refused by itself: a script's new window, a
// frame sending the window away without a click. Any frame of a page can ask
// for these without end, so they are thinned as the engine thins its repeated
// warnings, with the interval growing with the count, and each names a bounded
// part of its address: whatever a page does, shell.log keeps the shell's own
// lines (it rotates at 1 MiB) and the window is not held up by writing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tw::shell {

// Longest part of an address a refusal line names; a longer one ends in "...".
inline constexpr std::size_t kMaxRefusedAddress = 512;

// At most kMaxRefusedAddress bytes of an address, never ending inside a UTF-8
// sequence, followed by "..." when it was cut.
std::string bounded_address(const std::string& address);

// True when the n-th refusal (counted from 1) of a kind is logged: the first
// five, then the 100th, 200th ... 900th, the 1000th, 2000th ... and so on, so
// the lines grow with the logarithm of the count.
bool refusal_logged(std::uint64_t n);

// One kind of refusal, counted over the shell's run. Not thread-safe (the
// window reports them on the main thread).
class RefusalLog {
public:
    explicit RefusalLog(std::string prefix) : prefix_(std::move(prefix)) {}
    // Counts a refusal of `address` (the address a log line may name); the
    // line to log, or nothing when it is only counted. The first five read
    // prefix + address, the later ones add " (N so far)". The address is cut
    // to kMaxRefusedAddress bytes and escaped.
    std::optional<std::string> next(const std::string& address);
    std::uint64_t count() const { return count_; }

private:
    std::string prefix_;
    std::uint64_t count_ = 0;
};

}  // namespace tw::shell
