#pragma once
// Process-wide stop and crash handling of the engine.
namespace tw {

// Set by SIGINT and SIGTERM; the event loop ends the session on it and a
// connect in progress is cancelled.
bool shutdown_requested();
void request_shutdown();

// Stores the shutdown flag and returns (async-signal-safe).
void on_stop_signal(int signal_number);
void install_stop_signal_handlers();

// A closed pipe must never kill a session: writes report EPIPE instead.
void ignore_broken_pipe();

// Logs the exception that nothing caught, flushes every log sink and aborts.
[[noreturn]] void on_terminate();

}  // namespace tw
