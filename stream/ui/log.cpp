/*
 * Keeps one process-wide sink behind a mutex and hands each message to it, or writes to standard
 * error when none is set.
 */
#include "ui/log.h"

#include <cstdio>
#include <mutex>

namespace tw::ui {
namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

LogSink& sink() {
    static LogSink s;
    return s;
}

}  // namespace

LogSink set_log_sink(LogSink s) {
    std::lock_guard lock(sink_mutex());
    LogSink old = std::move(sink());
    sink() = std::move(s);
    return old;
}

void log(LogLevel level, const std::string& message) {
    LogSink s;
    {
        std::lock_guard lock(sink_mutex());
        // Calling a copy outside the lock lets a sink itself call log or set_log_sink without
        // deadlock.
        s = sink();
    }
    if (s) {
        s(level, message);
        return;
    }
    static const char* const names[] = {"debug", "info", "warning", "error"};
    std::fprintf(stderr, "[ui] [%s] %s\n", names[static_cast<int>(level)], message.c_str());
}

}  // namespace tw::ui
