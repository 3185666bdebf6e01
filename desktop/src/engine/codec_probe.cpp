#include "engine/codec_probe.h"

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "engine/engine_runs.h"
#include "engine/status_lines.h"
#include "lib/shell_log.h"

namespace tw::shell {
namespace {

bool valid_decoder(const std::string& hwaccel) {
    for (const char* v : {"", "auto", "cuda", "none", "vaapi"})
        if (hwaccel == v) return true;
    return false;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

}  // namespace

std::vector<std::string> keep_supported_codecs(const nlohmann::json& value) {
    std::vector<std::string> kept;
    if (!value.is_array()) return kept;
    for (const auto& e : value) {
        if (!e.is_string()) continue;
        const auto& name = e.get_ref<const std::string&>();
        if (name == "h264" || name == "hevc" || name == "av1") kept.push_back(name);
    }
    return kept;
}

ProbeOutcome probe_codecs(const std::filesystem::path& engine, const std::filesystem::path& working_dir,
                          std::chrono::milliseconds wait) {
    ProbeOutcome outcome;
    ChildCommand command;
    command.program = engine;
    command.args = {"--probe"};
    command.cwd = working_dir;
    command.stdin_to = ChildStream::null_device;
    command.stdout_to = ChildStream::pipe;
    command.stderr_to = ChildStream::null_device;
    // Unlike a stream run, the probe stays in the shell's process group: the
    // shell waits for it, and a terminal's Ctrl+C may end it with the shell.
    std::string error;
    auto process = ChildProcess::spawn(command, error);
    if (!process) {
        outcome.start_error = error;
        return outcome;
    }

    // Read here, with the wait as a deadline: a child of the engine may keep the
    // output open after the engine has ended, and must not hold the probe.
    const int out = process->take_stdout();
    OutputReading reading;
    reading.deadline = std::chrono::steady_clock::now() + wait;
    read_output_lines(
        out,
        [&](const std::string& line) {
            auto value = status_line_value(line);
            if (!value || !value->is_object()) return true;
            auto event = value->find("event");
            if (event == value->end() || !event->is_string() || event->get<std::string>() != "probe") return true;
            auto codecs = value->find("decodeCodecs");
            if (codecs != value->end()) outcome.codecs = keep_supported_codecs(*codecs);
            return false;
        },
        reading);
    ::close(out);
    process->kill();
    process->wait();
    return outcome;
}

// One probe run that overlapping calls for the same decoder choice wait for.
struct ProbeRun {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<CodecAnswer> answer;
};

namespace {

// Runs the probe and remembers a list it gives.
CodecAnswer probe_and_remember(AppHandle& app, Engine& engine, const std::string& hwaccel) {
    auto dir = app.app_log_dir();
    if (!dir) return {std::nullopt, "the application log folder could not be found"};
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return {std::nullopt, ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
    auto program = engine_path();
    if (auto* path_error = std::get_if<std::string>(&program)) return {std::nullopt, *path_error};

    ProbeOutcome outcome;
    try {
        outcome = probe_codecs(std::get<std::filesystem::path>(program), *dir);
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
    if (outcome.start_error) {
        // A missing or unstartable engine is a failure the page must be able to
        // tell from "no codec": it gets the reason, and so does shell.log.
        std::string text = "could not start the stream engine: " + *outcome.start_error;
        shell_log(app, "decode: " + text);
        return {std::nullopt, text};
    }
    if (outcome.codecs.empty()) {
        shell_log(app, "decode: the engine did not answer --probe");
        return {std::nullopt, std::nullopt};
    }
    shell_log(app, "decode " + join(outcome.codecs));
    auto cache = engine.codec_cache.lock();
    if (!cache) return {std::nullopt, "engine state poisoned"};
    (**cache)[hwaccel] = outcome.codecs;
    return {outcome.codecs, std::nullopt};
}

}  // namespace

CodecAnswer decode_codecs(AppHandle& app, Engine& engine, const std::string& hwaccel) {
    if (!valid_decoder(hwaccel)) return {std::nullopt, "invalid decoder"};
    {
        auto cache = engine.codec_cache.lock();
        if (!cache) return {std::nullopt, "engine state poisoned"};
        auto it = (*cache)->find(hwaccel);
        if (it != (*cache)->end()) return {it->second, std::nullopt};
    }

    // A call that overlaps a running probe for the same choice takes its answer.
    std::shared_ptr<ProbeRun> run;
    bool owner = false;
    {
        auto runs = engine.probe_runs.lock();
        if (!runs) return {std::nullopt, "engine state poisoned"};
        auto& slot = (**runs)[hwaccel];
        if (!slot) {
            slot = std::make_shared<ProbeRun>();
            owner = true;
        }
        run = slot;
    }
    if (!owner) {
        std::unique_lock lock(run->mutex);
        run->done_cv.wait(lock, [&] { return run->answer.has_value(); });
        return *run->answer;
    }

    CodecAnswer answer;
    try {
        answer = probe_and_remember(app, engine, hwaccel);
    } catch (const std::exception& e) {
        answer = {std::nullopt, e.what()};
    }
    if (auto runs = engine.probe_runs.lock()) (*runs)->erase(hwaccel);
    std::lock_guard lock(run->mutex);
    run->answer = answer;
    run->done_cv.notify_all();
    return answer;
}

}  // namespace tw::shell
