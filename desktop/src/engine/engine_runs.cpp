/*
 * Starts the engine program as a child process, follows it and reports its end to the page. A
 * start checks its input, spawns the child with a piped standard output and puts it into the slot
 * of the shared ChildCell, whose lock start, stop and the exit watcher all take. Two detached
 * threads then serve the run: the reader turns output lines into page events, and the watcher
 * polls for the exit, empties the slot and reports the code. The two meet in RunOutput, so that
 * the exit event normally follows the last status line.
 */
#include "engine/engine_runs.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "engine/backend_check.h"
#include "engine/status_lines.h"
#include "engine/utf8_text.h"
#include "lib/shell_log.h"

namespace tw::shell {
namespace {

constexpr auto kExitPoll = std::chrono::milliseconds(250);
// How long an exit report waits for the run's last status lines. The output
// normally ends with the engine; a process the engine left behind may hold it
// open, and the exit is then reported anyway.
constexpr auto kOutputDrainWait = std::chrono::seconds(2);
constexpr const char* kEngineProgram = "tarnwhistle-stream";

// Starts a detached thread; false when the system cannot create one.
template <class F>
bool start_detached(F&& body, std::string& error) {
    try {
        std::thread(std::forward<F>(body)).detach();
        return true;
    } catch (const std::system_error& e) {
        error = e.what();
        return false;
    }
}

std::string spawn_error_message(AppHandle& app, const std::string& system_text) {
    std::string text = "could not start the stream engine: " + system_text;
    shell_log(app, text);
    return text;
}

}  // namespace

// Only the file name is exchanged, so /opt/app/shell gives /opt/app/tarnwhistle-stream. Whether
// that file exists is not looked at here; a missing one shows up as a spawn error.
std::variant<std::filesystem::path, std::string> engine_path() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    return self.replace_filename(kEngineProgram);
}

// Text that is not valid UTF-8 is written with replacement characters. With the default handler
// dump would throw, and an exception leaving a detached thread ends the whole shell.
void emit_stream_event(AppHandle& app, const nlohmann::json& value) {
    app.emit_to_main("stream://event", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<std::string> engine_arguments(const StreamTarget& t, const std::string& backend) {
    std::vector<std::string> a;
    if (!t.lang.empty()) a.insert(a.end(), {"--lang", t.lang});
    if (t.audioOff) a.push_back("--no-audio");
    if (t.noGrab) a.push_back("--no-grab");
    if (!t.hotkeys.empty()) a.insert(a.end(), {"--hotkeys", t.hotkeys});
    a.insert(a.end(), {"--stream",
                       "--host", t.host,
                       "--port", std::to_string(t.controlPort),
                       "--video", std::to_string(t.videoPort),
                       "--audio", std::to_string(t.audioPort),
                       "--input", std::to_string(t.inputPort),
                       "--codec", t.codec,
                       "--fps", std::to_string(t.fps),
                       "--bitrate", std::to_string(t.bitrateKbps),
                       "--session", t.sessionId,
                       "--hud-transparency", std::to_string(t.hudTransparency),
                       "--backend", backend});
    return a;
}

// Signal 9 gives 1 after a stop but 137 without one, and signal 15 gives 143 either way.
std::int32_t engine_exit_code(const ChildExit& exit, bool stopped) {
    if (!exit.signaled) return exit.code;
    if (stopped && exit.signal == SIGKILL) return 1;
    return 128 + exit.signal;
}

std::string exit_status_text(std::int32_t code) {
    if (code >= 0) return "exit code: " + std::to_string(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<std::uint32_t>(code));
    return std::string("exit code: 0x") + hex;
}

std::optional<std::string> start_stream(AppHandle& app, Engine& engine, const EngineSettings& settings,
                                        StreamTarget target, const std::string& backend,
                                        const std::string& accessToken) {
    if (!is_valid_target(target)) return "invalid stream target";
    if (auto refusal = backend_refusal(settings.site_base_url, settings.service_domain, backend)) return refusal;
    if (!is_nonempty_text_without_controls(accessToken)) return "invalid account token";

    // The lock is held from here until the new engine is in the slot, so two starts at once cannot
    // both find it empty.
    auto child = engine.child->lock();
    if (!child) return "engine state poisoned";
    std::optional<RunningEngine>& slot = **child;
    if (slot && slot->process.try_wait() == ChildProcess::Status::running) return "a stream is already running";

    auto dir = app.app_log_dir();
    if (!dir) return "the application log folder could not be found";
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";

    shell_log(app, "start_stream session " + target.sessionId + " host " + target.host + " " + target.codec + " " +
                       std::to_string(target.fps) + "fps " + std::to_string(target.bitrateKbps) + "kbps");

    const int engine_log = open_engine_log(app);
    auto close_log = [&] {
        if (engine_log >= 0) ::close(engine_log);
    };
    auto program = engine_path();
    if (auto* error = std::get_if<std::string>(&program)) {
        close_log();
        return *error;
    }

    ChildCommand command;
    command.program = std::get<std::filesystem::path>(program);
    command.args = engine_arguments(target, backend);
    // The environment keeps the tokens out of the argument list, which other processes can read
    // under /proc.
    command.extra_env = {{"TW_SESSION_TOKEN", target.token}, {"TW_ACCOUNT_TOKEN", accessToken}};
    command.cwd = *dir;
    command.stdin_to = ChildStream::null_device;
    command.stdout_to = ChildStream::pipe;
    // A terminal's Ctrl+C or hang-up ends the shell's job, not the session the
    // engine is streaming: the engine outlives its shell as it does on close.
    command.own_process_group = true;
    if (engine_log >= 0) {
        command.stderr_to = ChildStream::file;
        command.stderr_fd = engine_log;
    }
    std::string spawn_error;
    auto process = ChildProcess::spawn(command, spawn_error);
    // The shell's copy of the log descriptor is closed whether or not the spawn worked; a started
    // engine has its own.
    close_log();
    if (!process) return spawn_error_message(app, spawn_error);

    std::string thread_error;
    // From here this function owns the read end, until the reader thread takes it over and closes
    // it at the end of the output.
    const int out = process->take_stdout();
    auto output = std::make_shared<RunOutput>();
    // The engine outlives the shell when the shell closes first: its threads
    // keep a handle that is safe to call after the application has gone.
    auto lasting = app.lasting();
    if (!start_detached([lasting, out, output] { engine_stdout_reader(*lasting, out, output); }, thread_error)) {
        // Without a reader nobody forwards the lines; the pipe is closed and the
        // engine (which ignores SIGPIPE) goes on without its status lines reaching the page.
        ::close(out);
        // No other thread knows this object yet, so the mutex is not needed. Without the mark the
        // watcher would wait the full two seconds for a reader that does not exist.
        output->done = true;
        shell_log(app, "start_stream: no output reader: " + thread_error);
    }

    slot = RunningEngine{std::move(*process), false, output};
    // The lock is given back before the page is told, and the watcher starts after that, so "exit"
    // cannot overtake "starting".
    child.reset();

    emit_stream_event(app, {{"event", "starting"}});

    if (!start_detached([lasting, cell = engine.child] { engine_exit_watcher(*lasting, cell); }, thread_error))
        shell_log(app, "start_stream: no exit watcher: " + thread_error);
    return std::nullopt;
}

std::optional<std::string> stop_stream(Engine& engine) {
    auto child = engine.child->lock();
    if (!child) return "engine state poisoned";
    std::optional<RunningEngine>& slot = **child;
    // The slot stays filled: the watcher empties it after the exit. The flag is set under the same
    // lock the watcher reads it under, so the code for this kill comes out as 1.
    if (slot && slot->process.kill()) slot->stopped = true;
    return std::nullopt;
}

void engine_stdout_reader(AppHandle& app, int stdout_fd, std::shared_ptr<RunOutput> output) {
    bool seen_streaming = false;
    OutputReading options;
    options.on_overlong = [&app] {
        shell_log(app, "start_stream: an engine output line over " + std::to_string(kMaxOutputLine) +
                           " bytes was dropped");
    };
    auto on_line = [&](const std::string& line) {
        auto value = status_line_value(line);
        if (!value) return true;
        if (!seen_streaming && value->is_object()) {
            auto event = value->find("event");
            // A status line need not hold an object, and 42 is forwarded too; but only an object
            // can name an event, and only the first "streaming" minimizes the window.
            if (event != value->end() && event->is_string() && event->get<std::string>() == "streaming") {
                seen_streaming = true;
                app.minimize_main();
            }
        }
        emit_stream_event(app, *value);
        return true;
    };
    read_output_lines(stdout_fd, on_line, options);
    ::close(stdout_fd);
    std::lock_guard lock(output->mutex);
    // Set under the mutex, so the watcher cannot miss the notification between testing the flag
    // and going to sleep.
    output->done = true;
    output->ended.notify_all();
}

void engine_exit_watcher(AppHandle& app, std::shared_ptr<ChildCell> cell) {
    for (;;) {
        // The sleep comes before the lock is taken, which leaves the state free for start and stop
        // between looks.
        std::this_thread::sleep_for(kExitPoll);
        std::int32_t code = 0;
        std::shared_ptr<RunOutput> output;
        {
            auto child = cell->lock();
            if (!child) return;
            std::optional<RunningEngine>& slot = **child;
            if (!slot) return;
            auto status = slot->process.try_wait();
            if (status == ChildProcess::Status::query_failed) return;
            if (status == ChildProcess::Status::running) continue;
            // The exit and the stop flag are read before reset destroys the process object.
            code = engine_exit_code(*slot->process.exit(), slot->stopped);
            output = slot->output;
            // An empty slot lets a new start through at once. The wait for the last lines below
            // then runs without the state lock.
            slot.reset();
        }
        if (output) {
            std::unique_lock lock(output->mutex);
            output->ended.wait_for(lock, kOutputDrainWait, [&] { return output->done; });
        }
        shell_log(app, "engine exited: " + exit_status_text(code));
        emit_stream_event(app, {{"event", "exit"}, {"code", code}});
        app.focus_main();
        return;
    }
}

}  // namespace tw::shell
