#include "connectivity/log_to_engine_log.h"

#include <spdlog/spdlog.h>

#include "common/log_text.h"

namespace tw {

void log_to_engine_log(std::int32_t level, const char* text) {
    if (!text) return;
    // The modules put outside text (service and relay error texts) into their
    // lines; escaped, none of it can start a line of its own.
    const std::string line = escape_log_text(text);
    switch (level) {
    case 0: spdlog::debug("{}", line); break;
    case 1: spdlog::info("{}", line); break;
    case 2: spdlog::warn("{}", line); break;
    case 3: spdlog::error("{}", line); break;
    default: break;
    }
}

}  // namespace tw
