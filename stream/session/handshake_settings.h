#pragma once
// The control handshake's waits, budgets and retry pauses, kept together so a
// test can scale the whole set down and see each failure class in seconds.
#include <cstdint>
#include <string>

namespace tw {

struct HandshakeSettings {
    std::int64_t resolve_wait_ms = 5000;          // name resolution
    std::int64_t budget_relay_ms = 17000;         // all attempts through the local relay
    std::int64_t budget_direct_ms = 32000;        // all attempts straight to the agent
    std::int64_t attempt_relay_ms = 8000;         // one attempt through the relay
    std::int64_t attempt_direct_ms = 15000;       // one attempt straight to the agent
    std::int64_t connect_try_ms = 5000;           // one TCP connect, cut to the attempt's deadline
    std::int64_t connect_pause_ms = 2000;         // between direct connect tries
    std::int64_t connect_pause_step_ms = 50;      // cancellation is checked this often in that pause
    std::int32_t refused_retries = 1;
    std::int64_t refused_pause_ms = 100;
    std::int32_t timeout_retries = 2;
    std::int64_t timeout_pause_ms = 250;
    std::int64_t driver_pause_step_ms = 25;       // cancellation check in the pause between attempts
    std::int64_t io_slice_ms = 25;                // the I/O context runs this long between checks
    std::int64_t relay_timeout_class_ms = 1500;   // a relay attempt this long counts as a timeout

    // The public resolver the local address probe "connects" a UDP socket to
    // (nothing is sent); only the route the system picks for it matters.
    std::string local_address_probe_ip = "1.1.1.1";

    // Every duration multiplied by `factor` (at least 1 ms each); retry counts stay.
    HandshakeSettings scaled(double factor) const;

    // The built-in values; a test-hooks build also honours TW_HANDSHAKE_TIME_SCALE
    // (a factor such as 0.05) so end-to-end runs see the failure classes quickly.
    static HandshakeSettings defaults();
};

}  // namespace tw
