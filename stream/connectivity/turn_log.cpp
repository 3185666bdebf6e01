/*
 * Formats TURN log lines and passes them to a replaceable callback, which is stderr until another
 * is set.
 */
#include "connectivity/turn_log.h"

#include <cstdarg>
#include <cstdio>

namespace tw {

std::atomic<TurnLogCallback> turn_log_callback{&default_turn_log_sink};

void default_turn_log_sink(std::int32_t level, const char* text) {
    const char* word = "DEBUG";
    switch (level) {
    case 1: word = "INFO"; break;
    case 2: word = "WARN"; break;
    case 3: word = "ERROR"; break;
    default: break;
    }
    std::fprintf(stderr, "[TURN %s] %s\n", word, text);
}

void turn_log(std::int32_t level, const char* format, ...) {
    // Longer messages are cut to 1023 characters plus the terminator.
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) text[0] = '\0';
    // Loaded once, so the pointer tested is the one called even if another thread swaps it; null
    // silences logging.
    if (const TurnLogCallback sink = turn_log_callback.load(std::memory_order_acquire)) sink(level, text);
}

}  // namespace tw
