#pragma once
// The sink through which the relay and TURN modules' log lines reach the
// engine's log: level 0 debug, 1 info, 2 warn, 3 error; other levels are dropped.
#include <cstdint>

namespace tw {

void log_to_engine_log(std::int32_t level, const char* text);

}  // namespace tw
