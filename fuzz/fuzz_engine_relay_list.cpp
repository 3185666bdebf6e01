// Feeds arbitrary answers to the relay-list reader and the ranking behind it.
// Whatever comes, every accepted entry must carry an id, a host and a port in
// 1..65535, and the ranking must name each entry exactly once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "connectivity/relay_prober.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 256 * 1024) return 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::vector<tw::RelayInfo> relays;
    if (!tw::parse_relay_list(body, relays)) {
        if (!relays.empty()) __builtin_trap();
        return 0;
    }
    tw::RelayRtts rtts;
    for (std::size_t i = 0; i < relays.size(); ++i) {
        const tw::RelayInfo& r = relays[i];
        if (r.id.empty() || r.host.empty() || r.port == 0) __builtin_trap();
        if (i % 2 == 0) rtts[r.id] = static_cast<std::int32_t>(i * 7 % 500);
        tw::normalize_relay_host(r.host);
    }
    const auto ranking = tw::RelayProber::rank(relays, rtts);
    if (ranking.size() != relays.size()) __builtin_trap();
    std::vector<bool> seen(relays.size(), false);
    for (std::size_t k = 0; k < ranking.size(); ++k) {
        if (ranking[k].first >= relays.size() || seen[ranking[k].first]) __builtin_trap();
        seen[ranking[k].first] = true;
        if (k > 0 && ranking[k - 1].second > ranking[k].second) __builtin_trap();
    }
    return 0;
}
