#pragma once
// Shared pieces of the Launcher tests: parameters for a loopback agent,
// scaled-down handshake timings, bounded polling.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "session/connection_params.h"
#include "session/handshake_settings.h"
#include "session/launcher.h"

namespace tw::test {

inline ConnectionParams agent_params(std::uint16_t port) {
    ConnectionParams p;
    p.host = "127.0.0.1";
    p.control_port = port;
    p.token = "tok-3f9a\"x";
    p.codec = 0;
    p.fps = 60;
    p.bitrate_kbps = 20000;
    p.width = 1280;
    p.height = 720;
    p.flags = kFlagClientCursor;
    return p;
}

// The handshake's timings times `factor`; the local address probe stays on
// loopback so the "udp_ip" of a loopback session is always "127.0.0.1".
inline HandshakeSettings scaled_settings(double factor) {
    HandshakeSettings s = HandshakeSettings{}.scaled(factor);
    s.local_address_probe_ip = "127.0.0.1";
    return s;
}

template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

}  // namespace tw::test
