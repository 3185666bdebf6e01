#pragma once
// The bodies of the page commands, as the dispatcher calls them. The dispatcher
// matches the name, runs a body in place or as a task, and turns its answer into
// the page's answer; each body reads its own page arguments, in the order its
// command takes them (lib/command_args.h), so a failed argument stops the call
// before later ones are looked at. The services fill these slots at start-up,
// holding the application handle and the managed engine state in their closures.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tw::shell {

// A page argument that is missing or does not decode: its key and the JSON
// reader's text. The dispatcher answers "invalid args `{key}` for command `{command}`: {text}".
struct ArgumentError {
    std::string key;
    std::string reader_text;
};

// One body's outcome: the JSON answer, or a plain error text, or an argument error.
// The answer keeps its keys in the order they were set (answers list them in
// declaration order, {"ok":...,"error":...}); a plain nlohmann::json converts.
struct BodyAnswer {
    nlohmann::ordered_json value;
    std::optional<std::string> error;
    std::optional<ArgumentError> argument_error;

    static BodyAnswer ok(nlohmann::ordered_json v) { return BodyAnswer{std::move(v), std::nullopt, std::nullopt}; }
    static BodyAnswer fail(std::string text) { return BodyAnswer{nullptr, std::move(text), std::nullopt}; }
    static BodyAnswer bad_argument(ArgumentError e) { return BodyAnswer{nullptr, std::nullopt, std::move(e)}; }
};

using CommandBody = std::function<BodyAnswer(const nlohmann::json& args)>;

struct CommandBodies {
    // In place, on the main thread; they never wait for the network or a child.
    CommandBody start_stream;  // "target", "backend", "accessToken"
    CommandBody stop_stream;   // none
    // Tasks of the asynchronous run-time; they may block.
    CommandBody probe_relays;    // "relays"
    CommandBody decode_codecs;   // "hwaccel"
    CommandBody install_update;  // "target"
};

}  // namespace tw::shell
