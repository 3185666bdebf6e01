// Fuzzes the shell's URL reader with any text, alone and against a base: it
// gives a URL or nothing, never a crash; a URL it gives reads again from its own
// text to the same text and origin, so what the shell compares is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const auto base = tw::shell::parse_url("https://127.0.0.1:8443/app/x?y#z");
    for (const tw::shell::Url* b : {static_cast<const tw::shell::Url*>(nullptr), &*base}) {
        const auto url = tw::shell::parse_url(text, b);
        if (!url) continue;
        const std::string href = url->href();
        const auto again = tw::shell::parse_url(href);
        if (!again || again->href() != href || again->origin() != url->origin()) std::abort();
    }
    return 0;
}
