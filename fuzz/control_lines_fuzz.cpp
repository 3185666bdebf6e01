// Feeds arbitrary bytes, split into lines, to every reader of the agent's
// control lines: the handshake reply check, the "session_ready" reader and the
// statistics reporter's pong check. None may crash; the JSON library's errors
// are the readers' documented failure path and are caught as the callers do.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "session/connection_params.h"
#include "session/control_handshake.h"
#include "session/stats_reporter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
        return true;
    }();
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(start, end - start);
        tw::is_pong_line(line);
        if (tw::classify_reply(line) == tw::AttemptOutcome::Ready) {
            tw::ConnectionParams params;
            params.flags = 4;
            tw::SessionGrant grant;
            try {
                if (tw::read_session_ready(line, params, grant)) {
                    if (grant.video_key.size() != 32 || params.codec > 2) __builtin_trap();
                    if ((grant.effective_caps & ~12u) != 0) __builtin_trap();
                }
            } catch (const nlohmann::json::exception&) {
            }
        }
        start = end + 1;
    }
    return 0;
}
