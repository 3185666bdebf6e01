#pragma once
// The engine as a benchmark runs it: a direct session against the agent
// simulator on this X display, its folders in `dir`, sound to nowhere.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "tests/support/free_port.h"

namespace tw::bench {

// A local video port V whose agent ports V+4 (video) and V+5 (audio) are free
// too: the ports a session started by hand with --video V probes.
inline std::uint16_t video_port_with_agent_ports() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t v = tw::test::free_udp_port();
        if (v != 0 && v < 65000 && tw::test::port_is_free(v + 4, SOCK_DGRAM) &&
            tw::test::port_is_free(v + 5, SOCK_DGRAM))
            return v;
    }
    return 0;
}

inline tw::e2e::ChildOptions direct_engine(const std::string& display, const std::string& dir, std::uint16_t port,
                                           std::uint16_t video, std::vector<std::string> size_and_rate) {
    tw::e2e::ChildOptions e;
    e.args = {TW_ENGINE_PATH, "--host",  "127.0.0.1", "--token", "bench", "--port", std::to_string(port),
              "--video",      std::to_string(video), "--audio", std::to_string(tw::test::free_udp_port())};
    e.args.insert(e.args.end(), size_and_rate.begin(), size_and_rate.end());
    const char* xauthority = std::getenv("XAUTHORITY");
    e.env = {{"DISPLAY", display},
             {"XAUTHORITY", xauthority ? xauthority : ""},
             {"HOME", dir},
             {"XDG_CONFIG_HOME", dir + "/config"},
             {"XDG_RUNTIME_DIR", dir},
             {"PATH", "/usr/bin:/bin"},
             {"SDL_AUDIODRIVER", "disk"},
             {"SDL_DISKAUDIOFILE", "/dev/null"}};
    e.cwd = dir;
    return e;
}

}  // namespace tw::bench
