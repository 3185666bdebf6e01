/*
 * Routes a page call by its command name and answers through the call's responder. The app
 * information and the stream start and stop run in place on the calling thread; the other page
 * commands go to the pool, so their answer can come after the dispatcher has returned. Bodies run
 * inside a wrapper that turns exceptions into error texts, and one function then settles the
 * responder. The dispatcher's result says only whether the name was known, not whether the command
 * succeeded.
 */
#include "lib/command_dispatcher.h"

#include "lib/command_args.h"

#include <exception>

#ifdef TW_TEST_HOOKS
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#endif

namespace tw::shell {
namespace {

// Settles the responder exactly once per call; an argument error wins over a plain error, and the
// value counts only when neither is set.
void answer(Invoke& call, const std::string& command, BodyAnswer result) {
    if (result.argument_error) {
        call.responder->reject(argument_error_text(command, *result.argument_error));
    } else if (result.error) {
        call.responder->reject(*result.error);
    } else {
        call.responder->resolve(result.value);
    }
}

BodyAnswer run_body(const CommandBody& body, const std::string& command, const nlohmann::json& args) {
    // An unfilled slot is an empty std::function, and calling it would throw bad_function_call;
    // this gives the page a clearer text.
    if (!body) return BodyAnswer::fail(command + " is unavailable in this build");
    // Exceptions end here as a failed answer; if one escaped, the caller would never reach
    // answer() and the page would get no reply.
    try {
        return body(args);
    } catch (const std::exception& e) {
        if (command == "install_update") return BodyAnswer::fail(std::string("Update task failed: ") + e.what());
        return BodyAnswer::fail(command + " failed: " + e.what());
    } catch (...) {
        if (command == "install_update") return BodyAnswer::fail("Update task failed: unknown error");
        return BodyAnswer::fail(command + " failed");
    }
}

#ifdef TW_TEST_HOOKS
// Every call that reaches the dispatcher, one name a line, for tests that prove
// a refused call never got this far.
void note_command(const std::string& command) {
    const char* path = std::getenv("TW_TEST_COMMAND_LOG");
    if (!path || !*path) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = command + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

struct Gates {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> arrived;
};

BodyAnswer test_gate(const nlohmann::json& args) {
    static Gates gates;
    std::string name;
    if (auto error = read_string_argument(args, "tw_test_gate", "gate", name)) return BodyAnswer::bad_argument(*error);
    // args is an object by now, because read_string_argument fails on anything else.
    auto parties = args.find("parties");
    if (parties == args.end() || !parties->is_number_integer())
        return BodyAnswer::fail("tw_test_gate needs \"parties\"");
    const auto wanted = parties->get<std::int64_t>();
    std::unique_lock<std::mutex> lock(gates.mu);
    // Counts are kept per gate name and never go down. With parties = 2 the first caller waits at
    // 1, the second makes it 2 and wakes it, and later callers of that name pass at once.
    ++gates.arrived[name];
    gates.cv.notify_all();
    const bool open = gates.cv.wait_for(lock, std::chrono::seconds(60), [&] { return gates.arrived[name] >= wanted; });
    if (!open) return BodyAnswer::fail("gate timed out");
    return BodyAnswer::ok("open");
}
#endif

}  // namespace

// The ordered type keeps version before platform; a plain json object would sort the keys.
nlohmann::ordered_json to_json(const AppInfo& info) {
    nlohmann::ordered_json j;
    j["version"] = info.version;
    j["platform"] = info.platform;
    return j;
}

AppInfo app_info(const AppHandle& app) { return AppInfo{app.package_version(), "linux"}; }

std::string argument_error_text(const std::string& command, const ArgumentError& error) {
    return "invalid args `" + error.key + "` for command `" + command + "`: " + error.reader_text;
}

bool command_dispatcher(Invoke& call, const CommandBodies& bodies, AppHandle& app, BlockingPool& pool) {
#ifdef TW_TEST_HOOKS
    note_command(call.command);
    if (call.command == "tw_test_emit") {
        auto event = call.args.find("event");
        auto payload = call.args.find("payload");
        if (event == call.args.end() || !event->is_string()) {
            call.responder->reject("tw_test_emit needs \"event\"");
            return true;
        }
        app.emit_to_main(event->get<std::string>(),
                                                 payload == call.args.end() ? "null" : payload->dump());
        call.responder->resolve(nullptr);
        return true;
    }
    if (call.command == "tw_test_gate") {
        pool.spawn([call] {
            // The lambda is not mutable, so its captured call is const, while answer() takes a
            // non-const reference.
            Invoke c = call;
            answer(c, c.command, test_gate(c.args));
        });
        return true;
    }
#endif
    const std::string& name = call.command;
    if (name == "app_info") {
        call.responder->resolve(to_json(app_info(app)));
        return true;
    }
    if (name == "stop_stream") {
        answer(call, name, run_body(bodies.stop_stream, name, call.args));
        return true;
    }
    if (name == "start_stream") {
        answer(call, name, run_body(bodies.start_stream, name, call.args));
        return true;
    }
    // Points into bodies only until the lambda copies the function. An unknown name leaves it
    // null: the result is false and the responder stays untouched.
    const CommandBody* task = nullptr;
    if (name == "probe_relays") task = &bodies.probe_relays;
    else if (name == "decode_codecs") task = &bodies.decode_codecs;
    else if (name == "install_update") task = &bodies.install_update;
    if (!task) return false;
    // The call and its answer channel move into the task; the main loop goes on.
    pool.spawn([call, body = *task]() mutable { answer(call, call.command, run_body(body, call.command, call.args)); });
    return true;
}

}  // namespace tw::shell
