/*
 * Formats relay log lines into a stack buffer and passes them to the installed sink, or to
 * standard error when there is none.
 */
#include "connectivity/relay_log.h"

#include <cstdarg>
#include <cstdio>

namespace tw {

std::atomic<RelayLogCallback> relay_log_callback{nullptr};

void relay_log(std::int32_t level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    // Loaded once, so the null check and the call use the same pointer even if another thread
    // replaces the sink in between.
    const RelayLogCallback sink = relay_log_callback.load(std::memory_order_acquire);
    if (sink) {
        sink(level, text);
    } else {
        relay_log_to_stderr(level, text);
    }
}

void relay_log_to_stderr(std::int32_t level, const char* text) {
    const char* word = "INFO";
    switch (level) {
    case kRelayLogDebug: word = "DEBUG"; break;
    case kRelayLogInfo: word = "INFO"; break;
    case kRelayLogWarn: word = "WARN"; break;
    case kRelayLogError: word = "ERROR"; break;
    // An unknown level is printed as INFO.
    default: break;
    }
    std::fprintf(stderr, "[relay] [%-5s] %s\n", word, text);
    std::fflush(stderr);
}

}  // namespace tw
