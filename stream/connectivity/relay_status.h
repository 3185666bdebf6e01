#pragma once
// What the session needs to know about the local control relay: a snapshot of
// the relay registered under a port and its hello line. The relay module
// provides both (RelayProxy::status_for_port and RelayProxy::hello_line_for_port);
// the session reads them through RelayLookup so it does not depend on the relay.
#include <cstdint>
#include <functional>
#include <string>

namespace tw {

// Snapshot of one relay; every field false, zero or empty when none is registered.
struct RelayStatus {
    bool found = false;           // a relay is registered under the port
    bool healthy = false;         // it runs, listens and has not aborted
    bool session_ended = false;   // the service reported the session over
    bool aborted = false;
    bool has_client = false;      // a local client is connected
    std::uint32_t active_threads = 0;
    std::string session_status;   // the last session status the service reported
    int http_status = 0;          // the last HTTP status of the relay's service calls
};

struct RelayLookup {
    std::function<RelayStatus(std::uint16_t port)> status_for_port;
    // "TWRELAY1 " + 32 lower-case hex digits, no line end; empty when none.
    std::function<std::string(std::uint16_t port)> hello_line_for_port;

    // Without a relay module nothing is registered anywhere.
    RelayStatus status(std::uint16_t port) const {
        return status_for_port ? status_for_port(port) : RelayStatus{};
    }
    std::string hello_line(std::uint16_t port) const {
        return hello_line_for_port ? hello_line_for_port(port) : std::string();
    }
};

}  // namespace tw
