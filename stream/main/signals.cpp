/*
 * Turns stop signals into a flag that other code polls, and an uncaught exception into a last log
 * line. The signal handler and request_shutdown set the same flag, and nothing here clears it
 * again.
 */
#include "main/signals.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>

namespace tw {
namespace {
std::atomic<bool> g_shutdown{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
}  // namespace

bool shutdown_requested() { return g_shutdown.load(std::memory_order_acquire); }

void request_shutdown() { g_shutdown.store(true, std::memory_order_release); }

void on_stop_signal(int) { g_shutdown.store(true, std::memory_order_release); }

void install_stop_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Restartable system calls resume after the signal instead of failing with EINTR, so a waiting
    // thread learns of the stop only by polling the flag.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void ignore_broken_pipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

void on_terminate() {
    // Null when std::terminate was called with no exception in flight; then nothing is logged
    // before the abort.
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            spdlog::critical("Unhandled exception: {}", e.what());
        } catch (...) {
            spdlog::critical("Unhandled non-std exception");
        }
    }
    spdlog::shutdown();
    std::abort();
}

}  // namespace tw
