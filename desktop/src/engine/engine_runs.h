#pragma once
// Runs of the stream engine as a child of the shell, one at a time: the page's
// `start_stream` starts it and answers at once; per run an output reader
// forwards the engine's status lines to the page as "stream://event" and an exit
// watcher reports its end; `stop_stream` ends it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_state.h"
#include "engine/stream_target.h"
#include "lib/app_handle.h"

namespace tw::shell {

// The built-in settings a start checks the backend against.
struct EngineSettings {
    std::string site_base_url;   // `app_base_url`
    std::string service_domain;  // a host equal to it or ending in "." + it is the service's
};

// Nothing when the start succeeded, else the error text the page receives.
std::optional<std::string> start_stream(AppHandle& app, Engine& engine, const EngineSettings& settings,
                                        StreamTarget target, const std::string& backend,
                                        const std::string& accessToken);
std::optional<std::string> stop_stream(Engine& engine);

// The engine program beside the shell's own executable, or the system's text.
std::variant<std::filesystem::path, std::string> engine_path();

// One JSON value as "stream://event" to the window `main` (dropped without one).
void emit_stream_event(AppHandle& app, const nlohmann::json& value);

// The engine's command line for a checked target, without the program itself.
// The tokens are never part of it.
std::vector<std::string> engine_arguments(const StreamTarget& target, const std::string& backend);

// The code the page sees for an ended engine: its exit code, 1 for an engine
// that `stop_stream` killed, 128 + N for any other death by signal N.
std::int32_t engine_exit_code(const ChildExit& exit, bool stopped);
// "exit code: 3", or "exit code: 0xc0000005" for a code with its top bit set.
std::string exit_status_text(std::int32_t code);

// The thread bodies of one run (run on their own threads by `start_stream`).
// The reader marks `output` done when the engine's output has ended.
void engine_stdout_reader(AppHandle& app, int stdout_fd, std::shared_ptr<RunOutput> output);
void engine_exit_watcher(AppHandle& app, std::shared_ptr<ChildCell> child);

}  // namespace tw::shell
