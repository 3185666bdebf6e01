#pragma once
// Which video codecs the stream engine decodes on this computer: the engine
// run once in its probe mode, its "probe" status line read, the names the shell
// knows kept, and a non-empty answer remembered per decoder choice for as long
// as the shell runs.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_state.h"
#include "lib/app_handle.h"

namespace tw::shell {

constexpr std::chrono::milliseconds kProbeWait{5000};

// The page's answer: a list of codec names, null (no list), or an error text.
struct CodecAnswer {
    std::optional<std::vector<std::string>> codecs;
    std::optional<std::string> error;
};

// Blocking: may run a probe of up to `kProbeWait`.
CodecAnswer decode_codecs(AppHandle& app, Engine& engine, const std::string& hwaccel);

struct ProbeOutcome {
    std::vector<std::string> codecs;        // empty: no answer
    std::optional<std::string> start_error;  // the system's text when the engine could not be started
};

// Runs "<engine> --probe" in `working_dir` and waits at most `wait` for its probe line.
ProbeOutcome probe_codecs(const std::filesystem::path& engine, const std::filesystem::path& working_dir,
                          std::chrono::milliseconds wait = kProbeWait);

// The elements of "decodeCodecs" that are "h264", "hevc" or "av1", in order.
std::vector<std::string> keep_supported_codecs(const nlohmann::json& decode_codecs_value);

}  // namespace tw::shell
