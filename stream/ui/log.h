#pragma once
// The UI engine's messages: one process-wide sink, replaceable by the host
// (the default writes to standard error). Levels follow the usual order.
#include <functional>
#include <string>

namespace tw::ui {

enum class LogLevel { debug = 0, info = 1, warning = 2, error = 3 };

using LogSink = std::function<void(LogLevel, const std::string&)>;

// Replaces the sink; an empty function restores the default. Returns the previous one.
LogSink set_log_sink(LogSink sink);
void log(LogLevel level, const std::string& message);

}  // namespace tw::ui
