#pragma once
// The session's local control relay: when the session has a backend host, an
// account token and a session id and no control host of its own, its control
// connection goes to a relay on 127.0.0.1 that carries the bytes over the
// service's API; when the relay cannot start, the session dials the agent directly.
#include <cstdint>

#include "connectivity/relay_proxy.h"
#include "session/connection_params.h"

namespace tw {

// Starts `relay` for the session. On success the control-host override and
// the relay port of `params` point at it, its threads are registered with the
// exit path's worker counters, and true is returned; otherwise `params` stays
// as it was (a direct dial) and the reason is logged.
bool start_session_relay(ConnectionParams& params, RelayProxy& relay);

// How many of the relay's threads on `port` are alive: 0 once it is gone.
int relay_proxy_worker_count(std::uint16_t port);

}  // namespace tw
