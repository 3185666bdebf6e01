/*
 * Points a session's control connection at a local relay by rewriting its parameters, but only
 * after the relay has started, so a failure leaves them ready for a direct dial.
 */
#include "main/session_relay.h"

#include <spdlog/spdlog.h>

#include "common/session_workers.h"
#include "connectivity/saas_relay_channel.h"

namespace tw {

bool start_session_relay(ConnectionParams& params, RelayProxy& relay) {
    if (!params.control_host.empty() || params.backend_host.empty() || params.account_token.empty() ||
        params.session_id.empty()) {
        return false;
    }
    auto channel = make_saas_relay_channel(params.backend_host, params.tls);
    if (!relay.start(std::move(channel), params.account_token, params.session_id)) {
        spdlog::warn("Session: relay unavailable - dialing directly");
        return false;
    }
    const std::uint16_t port = relay.port();
    params.control_host = "127.0.0.1";
    params.relay_port = port;
    // The counter captures the port number and not `relay`, so it can still be called after that
    // object is gone.
    add_session_worker_counter([port] { return relay_proxy_worker_count(port); });
    spdlog::info("Session: control via relay proxy 127.0.0.1:{}", port);
    return true;
}

int relay_proxy_worker_count(std::uint16_t port) { return RelayProxy::status_for_port(port).active_threads; }

}  // namespace tw
