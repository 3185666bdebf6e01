#pragma once
// Log lines of the local control relay go through one replaceable
// process-wide sink: levels 0 debug, 1 info, 2 warn, 3 error. Without a sink
// they go to standard error as "[relay] [LEVEL] text".
#include <atomic>
#include <cstdint>

namespace tw {

using RelayLogCallback = void (*)(std::int32_t level, const char* text);

inline constexpr std::int32_t kRelayLogDebug = 0;
inline constexpr std::int32_t kRelayLogInfo = 1;
inline constexpr std::int32_t kRelayLogWarn = 2;
inline constexpr std::int32_t kRelayLogError = 3;

// Null selects relay_log_to_stderr. Set before a relay starts.
extern std::atomic<RelayLogCallback> relay_log_callback;

// printf-style; the text is cut to 1023 bytes, a line that cannot be formatted is dropped.
void relay_log(std::int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void relay_log_to_stderr(std::int32_t level, const char* text);

}  // namespace tw
