/*
 * Checks the signal and terminate handling by its effect on a whole process. Each test body runs
 * in a child process of a googletest death test, because the handlers, the shutdown flag and the
 * abort would otherwise hit the test runner itself. The parent judges the child by its exit code
 * or by its stderr text.
 */
#include "main/signals.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace tw {
namespace {

TEST(Signals, StopSignalsSetTheShutdownFlag) {
    for (int sig : {SIGTERM, SIGINT}) {
        // Exit code 10 means the flag was set before the signal, 11 that it was still clear
        // afterwards.
        EXPECT_EXIT(
            {
                install_stop_signal_handlers();
                if (shutdown_requested()) std::_Exit(10);
                std::raise(sig);
                // The process survives the signal and sees the flag.
                std::_Exit(shutdown_requested() ? 0 : 11);
            },
            ::testing::ExitedWithCode(0), "")
            << sig;
    }
}

TEST(Signals, BrokenPipeDoesNotKill) {
    // The read end is closed first, so the write has no reader. Code 12 means no pipe could be
    // made, 13 that the write did not fail with EPIPE.
    EXPECT_EXIT(
        {
            ignore_broken_pipe();
            int fds[2];
            if (pipe(fds) != 0) std::_Exit(12);
            close(fds[0]);
            const ssize_t n = write(fds[1], "x", 1);
            std::_Exit(n < 0 && errno == EPIPE ? 0 : 13);
        },
        ::testing::ExitedWithCode(0), "");
}

// EXPECT_DEATH matches the child's stderr, while spdlog's default logger writes to stdout.
void use_stderr_logger() {
    spdlog::set_default_logger(spdlog::stderr_logger_mt("terminate-test"));
}

TEST(Signals, TerminateLogsStdExceptionAndAborts) {
    EXPECT_DEATH(
        {
            use_stderr_logger();
            std::set_terminate(on_terminate);
            try {
                throw std::runtime_error("boom");
            } catch (...) {
                // Called inside the handler, so that std::current_exception() still returns the
                // exception.
                std::terminate();
            }
        },
        "\\[critical\\] Unhandled exception: boom");
}

TEST(Signals, TerminateLogsOtherExceptions) {
    EXPECT_DEATH(
        {
            use_stderr_logger();
            std::set_terminate(on_terminate);
            try {
                // An int does not derive from std::exception, so it reaches the catch-all branch.
                throw 42;
            } catch (...) {
                std::terminate();
            }
        },
        "\\[critical\\] Unhandled non-std exception");
}

}  // namespace
}  // namespace tw
