/*
 * Picks which refusals get a line and builds it: next() counts first, asks refusal_logged() about
 * the new count, and only for a logged one cuts the address and then escapes it.
 */
#include "lib/refusal_log.h"

#include <limits>

#include "common/log_text.h"
#include "common/thinned_warnings.h"

namespace tw::shell {
namespace {

constexpr std::uint64_t kFirstInterval = 100;

}  // namespace

std::string bounded_address(const std::string& address) {
    if (address.size() <= kMaxRefusedAddress) return address;
    // address[end] is the first byte left out. While it is a continuation byte the cut moves back,
    // so a two-byte character at bytes 511 and 512 is dropped whole and 511 bytes stay.
    std::size_t end = kMaxRefusedAddress;
    while (end > 0 && (static_cast<unsigned char>(address[end]) & 0xC0) == 0x80) --end;
    return address.substr(0, end) + "...";
}

bool refusal_logged(std::uint64_t n) {
    // The engine's rule, with an interval of the count's own order of
    // magnitude (at least a hundred).
    std::uint64_t every = kFirstInterval;
    while (every <= std::numeric_limits<std::uint64_t>::max() / 10 && n / every >= 10) every *= 10;
    // For n = 2500 the interval grows from 100 to 1000 and stops, as 2500 / 1000 is below 10; 2500
    // is no multiple of it and goes unlogged. The bound on the interval keeps the multiplication
    // from overflowing.
    return thinned(n, every);
}

std::optional<std::string> RefusalLog::next(const std::string& address) {
    ++count_;
    if (!refusal_logged(count_)) return std::nullopt;
    std::string line = prefix_ + escape_log_text(bounded_address(address));
    if (count_ > kWarningsBeforeThinning) line += " (" + std::to_string(count_) + " so far)";
    return line;
}

}  // namespace tw::shell
