/*
 * Adapts the static functions of RelayProxy to the RelayLookup callbacks, converting each status
 * on the way; the callbacks capture nothing.
 */
#include "connectivity/relay_lookup.h"

#include <algorithm>

namespace tw {

RelayStatus to_relay_status(const RelayProxy::Status& status) {
    RelayStatus out;
    out.found = status.found;
    out.healthy = status.healthy;
    out.session_ended = status.session_ended;
    out.aborted = status.aborted;
    out.has_client = status.has_client;
    // The target is unsigned, so a negative count is raised to 0 first; -1 would otherwise become
    // 4294967295.
    out.active_threads = static_cast<std::uint32_t>(std::max<std::int32_t>(0, status.active_threads));
    out.session_status = status.session_status;
    out.http_status = status.http_status;
    return out;
}

RelayLookup relay_proxy_lookup() {
    RelayLookup lookup;
    lookup.status_for_port = [](std::uint16_t port) { return to_relay_status(RelayProxy::status_for_port(port)); };
    lookup.hello_line_for_port = [](std::uint16_t port) { return RelayProxy::hello_line_for_port(port); };
    return lookup;
}

}  // namespace tw
