#pragma once
// The engine's one default logger, "launcher": colour console on standard
// output, rotating "launcher.log" in the working directory, and the log ring.
#include <string_view>

namespace tw {

inline constexpr std::string_view kEngineLogPattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%t] %v";
inline constexpr std::string_view kEngineLogFile = "launcher.log";
inline constexpr std::size_t kEngineLogFileBytes = 5242880;  // 5 MiB per file
inline constexpr std::size_t kEngineLogFiles = 3;

// Builds the logger and makes it the default: level info, flush on every line
// of level debug or higher, local-time pattern on every sink. A log file that
// cannot be opened leaves the console and the ring working.
void init_engine_logging();

}  // namespace tw
