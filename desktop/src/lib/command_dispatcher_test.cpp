/*
 * Sends commands through command_dispatcher with small test bodies, a fixed AppHandle and a
 * responder that turns each answer into one line of text, so that a whole exchange compares as a
 * string. dispatch() takes one call from start to finish and serves the table test and the
 * unknown-name test. The concurrency test builds its calls by hand, because it needs two of them
 * under way on one pool. Answers can arrive on a pool thread, so the responder guards its state
 * with a mutex and the tests wait on it before they compare.
 */
#include "lib/command_dispatcher.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/command_args.h"

namespace tw::shell {
namespace {

using nlohmann::json;

// Keeps the text of the first answer and counts them all: a second answer raises the count but
// cannot replace the text. The prefix tells the two kinds apart, so resolve(nullptr) is kept as
// "ok null" and reject("x") as "error x".
class RecordingResponder : public Responder {
public:
    void resolve(const nlohmann::ordered_json& value) override { set("ok " + value.dump()); }
    void reject(const std::string& text) override { set("error " + text); }
    // The answer, waiting for it (bounded).
    std::string wait() {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate is checked under the lock before sleeping, so an answer that came earlier
        // is seen at once. If none comes in 30 seconds the still empty answer_ is returned and the
        // comparison fails, where an unbounded wait would hang the test.
        cv_.wait_for(lock, std::chrono::seconds(30), [this] { return answers_ > 0; });
        return answer_;
    }
    int answers() {
        std::lock_guard<std::mutex> lock(mu_);
        return answers_;
    }

private:
    void set(std::string a) {
        std::lock_guard<std::mutex> lock(mu_);
        // The old count is tested, so the call that finds 0 is the one that stores its text; later
        // ones only count.
        if (answers_++ == 0) answer_ = std::move(a);
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::string answer_;
    int answers_ = 0;
};

class VersionApp : public AppHandle {
public:
    // The app_info rows of the table expect exactly this text in their answers.
    std::string package_version() const override { return "0.4.448"; }
    std::optional<std::filesystem::path> app_log_dir() const override { return std::nullopt; }
    void emit_to_main(const std::string&, const std::string&) override {}
    void minimize_main() override {}
    void focus_main() override {}
    void exit(int) override {}
};

// Bodies that read their arguments the way the services do and answer what they read.
CommandBodies reading_bodies() {
    CommandBodies b;
    // The order of the checks decides which error is reported when several arguments are wrong,
    // since the first failure returns: target present, target an object, then backend, then
    // accessToken. An empty argument object is therefore reported for target alone.
    b.start_stream = [](const json& args) {
        std::optional<ArgumentError> error;
        const json* target = find_argument(args, "start_stream", "target", error);
        // Dereferencing error relies on find_argument having filled it in whenever it returns
        // null.
        if (!target) return BodyAnswer::bad_argument(*error);
        if (!target->is_object()) return BodyAnswer::bad_argument({"target", invalid_type_text(*target, "struct StreamTarget")});
        std::string backend, token;
        if (auto e = read_string_argument(args, "start_stream", "backend", backend)) return BodyAnswer::bad_argument(*e);
        if (auto e = read_string_argument(args, "start_stream", "accessToken", token)) return BodyAnswer::bad_argument(*e);
        return BodyAnswer::ok(nullptr);
    };
    b.stop_stream = [](const json&) { return BodyAnswer::fail("no stream is running"); };
    b.decode_codecs = [](const json& args) {
        std::string hw;
        if (auto e = read_string_argument(args, "decode_codecs", "hwaccel", hw)) return BodyAnswer::bad_argument(*e);
        nlohmann::ordered_json answer;
        answer["ok"] = true;  // declaration order survives: "ok" before "error"
        answer["error"] = hw;
        return BodyAnswer::ok(answer);
    };
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void and not fit the slot. The table expects the exception to come back as an ordinary error
    // answer, "Update task failed: disk full".
    b.install_update = [](const json&) -> BodyAnswer { throw std::runtime_error("disk full"); };
    return b;
}

// Makes one call with an app and a pool of its own, so no state passes between table rows. The
// wait comes before the return because app and pool are destroyed on leaving, and a task may still
// be using them until it has answered.
std::string dispatch(const std::string& command, const json& args, const CommandBodies& bodies, bool* handled = nullptr) {
    VersionApp app;
    BlockingPool pool;
    auto responder = std::make_shared<RecordingResponder>();
    Invoke call{command, args, "main", "https://127.0.0.1:8443/app", responder};
    const bool h = command_dispatcher(call, bodies, app, pool);
    if (handled) *handled = h;
    // A call that was not taken gets no answer, so waiting for one would only use up the full 30
    // seconds.
    if (!h) return "unhandled";
    return responder->wait();
}

TEST(CommandDispatcher, AnswersTable) {
    const CommandBodies bodies = reading_bodies();
    const json target = {{"sessionId", "s"}};
    struct Case {
        const char* command;
        json args;
        std::string answer;
    } cases[] = {
        {"app_info", json::object(), R"(ok {"version":"0.4.448","platform":"linux"})"},
        {"app_info", {{"extra", 1}}, R"(ok {"version":"0.4.448","platform":"linux"})"},
        {"start_stream", {{"target", target}, {"backend", "https://x"}, {"accessToken", "t"}}, "ok null"},
        {"start_stream", {{"target", target}, {"accessToken", "t"}},
         "error invalid args `backend` for command `start_stream`: command start_stream missing required key backend"},
        // With an invalid target, backend is not looked at.
        {"start_stream", {{"target", 5}},
         "error invalid args `target` for command `start_stream`: invalid type: integer `5`, expected struct StreamTarget"},
        {"start_stream", {{"target", target}, {"backend", true}, {"accessToken", "t"}},
         "error invalid args `backend` for command `start_stream`: invalid type: boolean `true`, expected a string"},
        {"start_stream", json::object(),
         "error invalid args `target` for command `start_stream`: command start_stream missing required key target"},
        {"stop_stream", json::object(), "error no stream is running"},
        {"decode_codecs", {{"hwaccel", "auto"}}, R"(ok {"ok":true,"error":"auto"})"},
        {"decode_codecs", {{"hwaccel", nullptr}},
         "error invalid args `hwaccel` for command `decode_codecs`: invalid type: null, expected a string"},
        {"decode_codecs", {{"hwaccel", 1.5}},
         "error invalid args `hwaccel` for command `decode_codecs`: invalid type: floating point `1.5`, expected a string"},
        {"decode_codecs", {{"hwaccel", {1}}},
         "error invalid args `hwaccel` for command `decode_codecs`: invalid type: sequence, expected a string"},
        {"install_update", {{"target", json::object()}}, "error Update task failed: disk full"},
        // A slot no service filled answers plainly.
        {"probe_relays", {{"relays", json::array()}}, "error probe_relays is unavailable in this build"},
    };
    // The command and its arguments are added to the message because all rows fail on this same
    // line.
    for (const auto& c : cases) EXPECT_EQ(dispatch(c.command, c.args, bodies), c.answer) << c.command << " " << c.args.dump();
}

TEST(CommandDispatcher, OtherNamesAreNotHandled) {
    const CommandBodies bodies = reading_bodies();
    // Near misses in case, separator and trailing space: names must match exactly, without folding
    // or trimming.
    for (const char* name : {"APP_INFO", "app-info", "App_Info", "start-stream", "appinfo", "", "app_info "}) {
        // Starts as true so that the check below proves that false was really written.
        bool handled = true;
        EXPECT_EQ(dispatch(name, json::object(), bodies, &handled), "unhandled") << name;
        EXPECT_FALSE(handled) << name;
    }
}

TEST(CommandDispatcher, TaskCommandsRunTogetherOffTheCallingThread) {
    // Two decode_codecs calls each wait for the other inside their bodies; they
    // can only both answer when they run at the same time on the pool.
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_caller{false};
    CommandBodies bodies;
    // The variables captured by reference are declared ahead of the pool and so outlive it.
    bodies.decode_codecs = [&](const json&) {
        if (std::this_thread::get_id() == caller) on_caller = true;
        std::unique_lock<std::mutex> lock(mu);
        ++inside;
        cv.notify_all();
        // Waiting releases mu, which lets the second body in to raise inside to 2 and wake the
        // first. Run one after the other, the first would time out and answer "alone", while the
        // second would find inside at 2 and still succeed; that is why both answers are checked.
        const bool met = cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= 2; });
        return met ? BodyAnswer::ok(json::array({"h264"})) : BodyAnswer::fail("alone");
    };
    VersionApp app;
    BlockingPool pool;
    auto r1 = std::make_shared<RecordingResponder>();
    auto r2 = std::make_shared<RecordingResponder>();
    Invoke c1{"decode_codecs", {{"hwaccel", "auto"}}, "main", "", r1};
    Invoke c2{"decode_codecs", {{"hwaccel", "auto"}}, "main", "", r2};
    ASSERT_TRUE(command_dispatcher(c1, bodies, app, pool));
    ASSERT_TRUE(command_dispatcher(c2, bodies, app, pool));
    EXPECT_EQ(r1->wait(), R"(ok ["h264"])");
    EXPECT_EQ(r2->wait(), R"(ok ["h264"])");
    EXPECT_FALSE(on_caller);
    EXPECT_EQ(r1->answers(), 1);
    EXPECT_EQ(r2->answers(), 1);
}

}  // namespace
}  // namespace tw::shell
