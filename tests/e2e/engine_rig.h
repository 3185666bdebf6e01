#pragma once
// What the end-to-end tests of the real engine share: the child's command
// line and whole environment (a private home, the test's X display, no proxy, shortened
// handshake waits, the two tokens), the service's candidate answer pointing
// at an agent endpoint, bounded waits for a condition or an output line,
// and xdotool.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace tw::e2e {

inline std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The engine child's whole environment, with its home and settings under `home`.
inline std::map<std::string, std::string> engine_environment(const std::string& home,
                                                             const std::string& session_token,
                                                             const std::string& account_token) {
    return {{"HOME", home},
            {"XDG_CONFIG_HOME", home + "/config"},
            {"XDG_DATA_HOME", home + "/data"},
            {"XDG_RUNTIME_DIR", home},
            {"PATH", "/usr/bin:/bin"},
            {"DISPLAY", env_or_empty("DISPLAY")},
            {"XAUTHORITY", env_or_empty("XAUTHORITY")},
            {"SDL_AUDIODRIVER", "dummy"},
            {"no_proxy", "*"},
            {"NO_PROXY", "*"},
            // Shorter handshake waits where the build has test hooks; without them the real ones apply.
            {"TW_HANDSHAKE_TIME_SCALE", "0.1"},
            {"TW_SESSION_TOKEN", session_token},
            {"TW_ACCOUNT_TOKEN", account_token}};
}

// The engine's command line for one streaming session: the agent's control
// port on loopback, the session id and the service at `service_host`
// ("host:port"), then `more`.
inline std::vector<std::string> stream_args(const std::string& engine, std::uint16_t agent_port,
                                            const std::string& session_id, const std::string& service_host,
                                            const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{engine,     "--stream", "--host",  "127.0.0.1",  "--port", std::to_string(agent_port),
                                  "--session", session_id, "--backend", "http://" + service_host};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The service's answer to the candidate lookup: one loopback candidate at `port`.
inline std::string loopback_candidates(std::uint16_t port) {
    return nlohmann::json{{"candidates", {{{"ip", "127.0.0.1"}, {"port", port}, {"kind", "srflx"}}}}}.dump();
}

// Polls `done` until it holds or `timeout` passes; its last answer.
template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

// Waits until the child has written `line` to its standard output.
inline bool wait_for_output(const Child& child, const std::string& line,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return eventually([&] { return child.out_so_far().find(line) != std::string::npos; }, timeout);
}

#ifdef TW_XDOTOOL
// Runs xdotool with `args`; what it printed.
inline std::string xdotool(const std::string& args) {
    const std::string command = std::string(TW_XDOTOOL) + " " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}
#endif

}  // namespace tw::e2e
