/*
 * Parses the text in one pass into four decimal groups, then compares the first three with the
 * ranges that are not public. Malformed text and a non-public address both give false, so callers
 * cannot tell them apart.
 */
#include "transport/public_ipv4.h"

#include <array>

namespace tw {

bool is_public_ipv4(std::string_view text) {
    std::array<int, 4> o{};
    std::size_t group = 0, digits = 0;
    int value = 0;
    // Goes one step past the end and treats it as a dot, which closes the last group too. A
    // trailing dot therefore fails as an empty group.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size();
        const char c = end ? '.' : text[i];
        if (c == '.') {
            if (digits == 0 || group >= 4 || value > 255) return false;
            o[group++] = value;
            digits = 0;
            value = 0;
        } else if (c >= '0' && c <= '9') {
            // Three digits keep the value at 999 or less, so it cannot overflow.
            if (++digits > 3) return false;
            value = value * 10 + (c - '0');
        } else {
            return false;
        }
    }
    if (group != 4) return false;

    const int a = o[0], b = o[1], c = o[2];
    if (a == 0 || a == 10 || a == 127) return false;       // "this" network, private, loopback
    if (a == 169 && b == 254) return false;                // link-local
    if (a == 172 && b >= 16 && b <= 31) return false;      // private
    if (a == 192 && b == 168) return false;                // private
    if (a == 100 && b >= 64 && b <= 127) return false;     // shared address space (carrier NAT)
    if (a >= 224) return false;                            // multicast and reserved
    if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;  // protocol assignments, TEST-NET-1
    if (a == 198 && (b == 18 || b == 19)) return false;    // benchmarking
    if (a == 198 && b == 51 && c == 100) return false;     // TEST-NET-2
    if (a == 203 && b == 0 && c == 113) return false;      // TEST-NET-3
    return true;
}

}  // namespace tw
