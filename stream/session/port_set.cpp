/*
 * Derives the five ports from the control port, then lets explicit nonzero ports replace them.
 */
#include "session/port_set.h"

namespace tw {

PortSet make_port_set(const ConnectionParams& params) {
    const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };
    const int c = params.control_port;
    PortSet s;
    // Below 3, c - 3 would be negative, so fixed ports apply.
    if (c >= 3) {
        s = PortSet{u16(c - 3), u16(c - 2), u16(c - 1), u16(c + 1), u16(c + 2)};
    } else {
        s = PortSet{47998, 47999, 48000, 48002, 48003};
    }
    if (params.video_port != 0) {
        const int v = params.video_port;
        s.video = u16(v);
        // The agent's ports keep their distance from the video port: 50000 gives 50004 and 50005.
        s.agent_video = u16(v + 4);
        s.agent_audio = u16(v + 5);
    }
    if (params.audio_port != 0) s.audio = params.audio_port;
    if (params.input_port != 0) s.input = params.input_port;
    return s;
}

}  // namespace tw
