#include "engine/codec_probe.h"

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/engine_runs.h"
#include "engine/status_lines.h"
#include "lib/shell_log.h"

namespace tw::shell {
namespace {

// One list from the probe's reader to the waiting probe; a send after the
// waiter has given up lands nowhere.
struct ProbeChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::vector<std::string>> list;
    bool closed = false;
};

void probe_reader(std::shared_ptr<ProbeChannel> channel, int stdout_fd) {
    read_output_lines(stdout_fd, [&](const std::string& line) {
        auto value = status_line_value(line);
        if (!value || !value->is_object()) return true;
        auto event = value->find("event");
        if (event == value->end() || !event->is_string() || event->get<std::string>() != "probe") return true;
        auto codecs = value->find("decodeCodecs");
        std::vector<std::string> list = codecs == value->end() ? std::vector<std::string>{} : keep_supported_codecs(*codecs);
        std::lock_guard lock(channel->mutex);
        channel->list = std::move(list);
        channel->changed.notify_all();
        return false;
    });
    ::close(stdout_fd);
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
    channel->changed.notify_all();
}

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
    std::string error;
    auto process = ChildProcess::spawn(command, error);
    if (!process) {
        outcome.start_error = error;
        return outcome;
    }

    auto channel = std::make_shared<ProbeChannel>();
    const int out = process->take_stdout();
    bool reading = true;
    try {
        std::thread(probe_reader, channel, out).detach();
    } catch (const std::system_error&) {
        ::close(out);
        reading = false;
    }
    if (reading) {
        std::unique_lock lock(channel->mutex);
        channel->changed.wait_for(lock, wait, [&] { return channel->list.has_value() || channel->closed; });
        if (channel->list) outcome.codecs = *channel->list;
    }
    process->kill();
    process->wait();
    return outcome;
}

CodecAnswer decode_codecs(AppHandle& app, Engine& engine, const std::string& hwaccel) {
    if (!valid_decoder(hwaccel)) return {std::nullopt, "invalid decoder"};
    {
        auto cache = engine.codec_cache.lock();
        if (!cache) return {std::nullopt, "engine state poisoned"};
        auto it = (*cache)->find(hwaccel);
        if (it != (*cache)->end()) return {it->second, std::nullopt};
    }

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

}  // namespace tw::shell
