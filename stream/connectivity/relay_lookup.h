#pragma once
// The session's view of the local control relay (RelayLookup) served by the
// relay registry: assign relay_proxy_lookup() to Launcher::relay.
#include "connectivity/relay_proxy.h"
#include "connectivity/relay_status.h"

namespace tw {

RelayStatus to_relay_status(const RelayProxy::Status& status);

// status_for_port and hello_line_for_port of the process-wide relay registry.
RelayLookup relay_proxy_lookup();

}  // namespace tw
