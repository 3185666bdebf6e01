#pragma once
// The service's control relay endpoints for the service simulator: bytes that
// the engine's relay writes to POST "/api/control/{session}/write" go, per
// session, onto one TCP connection to the agent simulator's control port, and
// what the agent sends back waits for the relay's long-poll
// GET "/api/control/{session}/read?timeout=N" (N in seconds).
//
// Answers: write 200 once the bytes are on their way to the agent; read 200
// with the bytes, or 204 when none came within the hold. An unknown session
// gets 404, a session the service has ended (or whose agent closed the
// control connection) 409, both with {"error":{"message":...,"status":...}}.
// Other failures are scripted: the simulator's queued answers (push_answer on
// kControlWrite / kControlRead) answer without touching the bytes, and the
// write faults below pass the bytes on and then lose or delay the answer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/service/service_sim.h"

namespace tw::sim {

// The bridge answers the simulator's kControlWrite and kControlRead rows.

struct ControlBridgeOptions {
    // Longest hold of one read, whatever its timeout parameter asks.
    int max_hold_ms = 1000;
};

// What happens to the answer of a write whose bytes did reach the agent.
struct WriteFault {
    enum class Kind {
        DropAnswer,   // close the connection without an answer
        DelayAnswer,  // answer 200 after `delay_ms` (past the client's time-out, say)
    };
    Kind kind = Kind::DropAnswer;
    int delay_ms = 0;
};

class ControlBridge {
public:
    // Adds the two routes to `service` (before or after it started).
    explicit ControlBridge(ServiceSim& service, ControlBridgeOptions options = {});
    // Closes the agent connections; later requests are answered 503.
    ~ControlBridge();
    ControlBridge(const ControlBridge&) = delete;
    ControlBridge& operator=(const ControlBridge&) = delete;

    // Bridges the session to the agent's control port; the connection opens with the first write.
    void add_session(const std::string& session_id, const std::string& agent_ip, std::uint16_t agent_port);
    // The service ends the session: its writes and reads answer 409 with `status`.
    void end_session(const std::string& session_id, const std::string& status, const std::string& message);
    // The session's next write passes its bytes on and then meets the fault.
    void push_write_fault(const std::string& session_id, WriteFault fault);

    // Every byte passed to the agent, and every byte handed to reads, in order.
    std::string bytes_to_agent(const std::string& session_id) const;
    std::string bytes_from_agent(const std::string& session_id) const;
    bool wait_for_bytes_to_agent(const std::string& session_id, std::size_t count,
                                 std::chrono::milliseconds timeout) const;
    // Agent connections opened so far for the session.
    int agent_connections(const std::string& session_id) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tw::sim
