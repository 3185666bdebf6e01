#pragma once
// The local control relay: a listener on 127.0.0.1 that lets the engine's
// ordinary TCP control client reach the agent through the service's HTTP API.
// A local connection must open with the relay's hello line; after that its
// bytes go to the service by RelayChannel::write and the service's bytes for
// it come back by RelayChannel::read. The relay neither parses nor changes
// what it carries.
//
// Code that only knows the port (the session's handshake, the exit path's
// worker count) reaches a running relay through the process-wide registry.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connectivity/relay_channel.h"

namespace tw {

class RelayProxy {
public:
    struct Status {
        bool found = false;          // a live relay is registered for the port
        bool healthy = false;        // running and listening and not aborted
        bool session_ended = false;  // the service said the streaming session is over
        bool aborted = false;        // the relay gave up
        bool has_client = false;     // an admitted local client is being served
        std::int32_t active_threads = 0;  // accept thread and client threads alive
        std::string session_status;  // the service's session status when it reported one
        std::int32_t http_status = 0;  // the status that made the relay give up
    };

    // Waits of the relay's back-off and retry pauses go through this; by
    // default a sleep in slices of at most 100 ms that ends early when the
    // relay stops or aborts. Tests replace it to see the pauses without waiting.
    using PauseHook = std::function<void(std::int32_t ms)>;

    struct Shared;

    RelayProxy() = default;
    ~RelayProxy();
    RelayProxy(const RelayProxy&) = delete;
    RelayProxy& operator=(const RelayProxy&) = delete;

    // Listens on 127.0.0.1 on a port the system picks and starts the accept
    // thread. False without a log line for an empty channel or text or a
    // second start; false with an error line when the listener cannot be set up.
    bool start(std::shared_ptr<RelayChannel> channel, const std::string& account_token,
               const std::string& session_id);

    // Stops once: no more accepting, every client shut down. Does not wait
    // for the threads and keeps the registry entry until the handle goes.
    void stop();

    // 0 before a successful start.
    std::uint16_t port() const { return port_; }

    // Set before start.
    void set_pause_hook(PauseHook hook) { pause_hook_ = std::move(hook); }

    // "TWRELAY1 " + 32 hex digits of the live relay on the port; empty when none.
    static std::string hello_line_for_port(std::uint16_t port);
    // A snapshot; all false, zero or empty when no live relay is on the port.
    static Status status_for_port(std::uint16_t port);

private:
    static std::shared_ptr<Shared> find_shared(std::uint16_t port);
    void unregister();

    std::shared_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
    PauseHook pause_hook_;
};

}  // namespace tw
