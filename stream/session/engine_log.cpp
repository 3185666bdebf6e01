/*
 * Assembles the default logger in a fixed order: console, file if it opens, then the ring, and
 * only afterwards level, flushing and pattern. A failure to open the file is kept as text until
 * the logger can report it.
 */
#include "session/engine_log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "common/log_text.h"
#include "session/ring_sink.h"

namespace tw {

void init_engine_logging() {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
    std::string file_error;
    try {
        // The constructor opens the file and throws when it cannot. The last argument turns off
        // rotation at opening, so a restart appends to the existing log.
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            std::string(kEngineLogFile), kEngineLogFileBytes, kEngineLogFiles, false));
    } catch (const std::exception& e) {
        // A read-only working folder must not keep the engine from running.
        file_error = e.what();
    }
    auto logger = std::make_shared<spdlog::logger>("launcher", sinks.begin(), sinks.end());
    spdlog::set_default_logger(logger);
    // Needs the default logger in place, and comes before set_pattern so that the ring gets the
    // same pattern.
    install_ring_sink();
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::debug);
    logger->set_pattern(std::string(kEngineLogPattern), spdlog::pattern_time_type::local);
    if (!file_error.empty())
        spdlog::warn("Launcher: {} not opened ({}); logging to the console only", kEngineLogFile,
                     escape_log_text(file_error));
}

}  // namespace tw
