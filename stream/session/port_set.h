#pragma once
// The session's five UDP ports: where the local video, audio and input
// sockets bind and where the agent's video and audio media ports are.
#include <cstdint>

#include "session/connection_params.h"

namespace tw {

struct PortSet {
    std::uint16_t video = 0;        // local video socket
    std::uint16_t audio = 0;        // local audio socket
    std::uint16_t input = 0;        // input port
    std::uint16_t agent_video = 0;  // the agent's video media port
    std::uint16_t agent_audio = 0;  // the agent's audio media port
};

// From the control port (media ports sit just below and above it) unless the
// parameters name the ports; the arithmetic wraps as u16.
PortSet make_port_set(const ConnectionParams& params);

}  // namespace tw
