#pragma once
// Log lines of the TURN module go through one process-wide sink: levels
// 0 debug, 1 info, 2 warn, 3 error. The default writes "[TURN LEVEL] text" to
// standard error; the engine points it at its own log once at start-up,
// before any TURN worker runs.
#include <atomic>
#include <cstdint>

namespace tw {

inline constexpr std::int32_t kTurnLogDebug = 0;
inline constexpr std::int32_t kTurnLogInfo = 1;
inline constexpr std::int32_t kTurnLogWarn = 2;
inline constexpr std::int32_t kTurnLogError = 3;

using TurnLogCallback = void (*)(std::int32_t level, const char* text);

void default_turn_log_sink(std::int32_t level, const char* text);

// Null silences the module.
extern std::atomic<TurnLogCallback> turn_log_callback;

// printf-style; the line is cut to 1023 bytes, a formatting failure gives an empty line.
void turn_log(std::int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tw
