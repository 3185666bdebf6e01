#include <SDL.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>

#include "common/version.h"
#include "connectivity/log_to_engine_log.h"
#include "connectivity/turn_log.h"
#include "main/cli.h"
#include "main/modes.h"
#include "main/process_memory.h"
#include "main/signals.h"
#include "platform/win/console.h"
#include "session/engine_log.h"

namespace tw {

void engine_startup() {
    ignore_broken_pipe();
    win::attach_parent_console();
    init_engine_logging();
    std::set_terminate(on_terminate);
    spdlog::info("Tarn Whistle Launcher {}", kAppVersionFull);
    // Every TURN log line of the process goes to the engine log; no TURN worker runs yet.
    turn_log_callback.store(&log_to_engine_log, std::memory_order_release);
}

int run_version_mode() {
    std::fputs(kAppVersion, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}

int run_engine(const Args& args) {
    if (has_flag(args, "--version") || has_flag(args, "-v")) return run_version_mode();
    if (has_flag(args, "--probe")) return run_probe_mode();
    if (has_flag(args, "--probe-relays")) return run_relay_probe_mode(args);
    if (has_flag(args, "--stream")) return run_stream_mode(args);
    return run_direct_mode(args);
}

}  // namespace tw

// The process entry; main() in main.cpp calls it, as SDL's entry wrapper does elsewhere.
int SDL_main(int argc, char* argv[]) {
    tw::settle_process_memory();
    tw::engine_startup();
    return tw::run_engine(tw::args_from_argv(argc, argv));
}
