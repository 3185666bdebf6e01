// Fuzzes the reader of the page's stream target and the rule after it: any JSON
// text gives a target or the reader's text, never a crash; a target that passes
// the rule gives the engine's command line with every option in its place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine_runs.h"
#include "engine/status_lines.h"
#include "engine/stream_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The same bytes as one line of the engine's output.
    tw::shell::status_line_value("@tw " + text);

    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    auto read = tw::shell::read_stream_target(nlohmann::json{{"target", value}});
    if (auto* error = std::get_if<tw::shell::ArgumentError>(&read)) {
        if (error->key != "target" || error->reader_text.empty()) std::abort();
        return 0;
    }
    const auto& target = std::get<tw::shell::StreamTarget>(read);
    if (!tw::shell::is_valid_target(target)) return 0;
    // Every option in its place and nothing else: the token has no slot of its own.
    const auto args = tw::shell::engine_arguments(target, "https://127.0.0.1:8443");
    const std::size_t expected = 23 + (target.lang.empty() ? 0 : 2) + (target.audioOff ? 1 : 0) +
                                 (target.noGrab ? 1 : 0) + (target.hotkeys.empty() ? 0 : 2);
    if (args.size() != expected || args[expected - 23] != "--stream") std::abort();
    return 0;
}
