/*
 * Fills in the bodies of three page commands. A body that takes arguments reads them first and
 * returns at the first bad one, before the engine function is called; that function's result then
 * becomes an ok or a fail answer.
 */
#include "engine/engine_commands.h"

#include "engine/codec_probe.h"
#include "lib/command_args.h"

namespace tw::shell {
namespace {

BodyAnswer from_error(const std::optional<std::string>& error) {
    return error ? BodyAnswer::fail(*error) : BodyAnswer::ok(nullptr);
}

}  // namespace

void register_engine_commands(CommandBodies& bodies, AppHandle& app, std::shared_ptr<Engine> engine,
                              EngineSettings settings) {
    // The app is captured by reference and must outlive the bodies. The engine is shared and the
    // settings are copied, so the caller need not keep either.
    bodies.start_stream = [&app, engine, settings](const nlohmann::json& args) {
        auto target = read_stream_target(args);
        if (auto* error = std::get_if<ArgumentError>(&target)) return BodyAnswer::bad_argument(*error);
        std::string backend, access_token;
        if (auto error = read_string_argument(args, "start_stream", "backend", backend))
            return BodyAnswer::bad_argument(*error);
        if (auto error = read_string_argument(args, "start_stream", "accessToken", access_token))
            return BodyAnswer::bad_argument(*error);
        return from_error(start_stream(app, *engine, settings, std::get<StreamTarget>(std::move(target)), backend,
                                       access_token));
    };

    bodies.stop_stream = [engine](const nlohmann::json&) { return from_error(stop_stream(*engine)); };

    bodies.decode_codecs = [&app, engine](const nlohmann::json& args) {
        std::string hwaccel;
        if (auto error = read_string_argument(args, "decode_codecs", "hwaccel", hwaccel))
            return BodyAnswer::bad_argument(*error);
        CodecAnswer answer = decode_codecs(app, *engine, hwaccel);
        if (answer.error) return BodyAnswer::fail(*answer.error);
        // Neither a list nor an error means the engine gave no usable codec; the page gets null,
        // which it can tell from a failure.
        if (!answer.codecs) return BodyAnswer::ok(nullptr);
        return BodyAnswer::ok(nlohmann::ordered_json(*answer.codecs));
    };
}

}  // namespace tw::shell
