/*
 * Turns JSON text into calls on a running or not yet started simulator. Parsing is done without
 * exceptions, and type errors inside an answer are caught and turned into the error text, so
 * callers see only a false result. Both entry points share one reader for answer objects; the
 * script reader then decides whether each result is queued for one request or becomes the
 * endpoint's standing answer.
 */
#include "sim/service/service_script.h"

#include <nlohmann/json.hpp>

namespace tw::sim {
namespace {

using nlohmann::json;

bool read_answer(const json& j, Answer& answer, std::string& error) {
    if (!j.is_object()) {
        error = "an answer must be a JSON object";
        return false;
    }
    // Filled on the side and moved out only at the end, so a failed read leaves the caller's
    // answer as it was.
    Answer a;
    try {
        if (j.contains("status")) a.status = j.at("status").get<int>();
        // Dumping keeps JSON syntax: the string "hi" is sent with its quotes, while body_text
        // sends it bare. With both present, body_text wins because it is read second.
        if (j.contains("body")) a.body = j.at("body").dump();
        if (j.contains("body_text")) a.body = j.at("body_text").get<std::string>();
        if (j.contains("content_type")) a.content_type = j.at("content_type").get<std::string>();
        if (j.contains("delay_ms")) a.delay_ms = j.at("delay_ms").get<int>();
        if (j.contains("truncate_at")) a.truncate_at = j.at("truncate_at").get<std::size_t>();
        if (j.contains("headers")) {
            for (const auto& [k, v] : j.at("headers").items()) a.headers.emplace_back(k, v.get<std::string>());
        }
        // A missing kind means normal; a kind that is not a string throws and is reported as a bad
        // answer.
        const std::string kind = j.value("kind", std::string("normal"));
        if (kind == "normal") a.kind = Answer::Kind::Normal;
        else if (kind == "drop") a.kind = Answer::Kind::Drop;
        else if (kind == "hang") a.kind = Answer::Kind::Hang;
        else if (kind == "truncate") a.kind = Answer::Kind::Truncate;
        else {
            error = "unknown answer kind \"" + kind + "\"";
            return false;
        }
    } catch (const json::exception& e) {
        error = std::string("bad answer: ") + e.what();
        return false;
    }
    answer = std::move(a);
    return true;
}

}  // namespace

bool answer_from_json(const std::string& json_text, Answer& answer, std::string& error) {
    const json j = json::parse(json_text, nullptr, false);
    if (j.is_discarded()) {
        error = "the answer is not valid JSON";
        return false;
    }
    return read_answer(j, answer, error);
}

bool apply_script(ServiceSim& sim, const std::string& json_text, std::string& error) {
    const json script = json::parse(json_text, nullptr, false);
    // Text that does not parse yields a discarded value, which is not an object either, so this
    // one check covers both cases.
    if (!script.is_object()) {
        error = "the script must be a JSON object";
        return false;
    }
    if (script.contains("token")) {
        if (!script.at("token").is_string()) {
            error = "\"token\" must be a string";
            return false;
        }
        sim.set_expected_token(script.at("token").get<std::string>());
    }
    if (!script.contains("answers")) return true;
    const json& answers = script.at("answers");
    if (!answers.is_object()) {
        error = "\"answers\" must be an object";
        return false;
    }
    for (const auto& [name, value] : answers.items()) {
        // Checked here because set_answer and push_answer silently ignore a name without a route.
        if (!sim.has_route(name)) {
            error = "unknown endpoint \"" + name + "\"";
            return false;
        }
        if (value.is_array()) {
            // An empty list leaves the endpoint's present answers alone.
            if (value.empty()) continue;
            for (std::size_t i = 0; i < value.size(); ++i) {
                Answer a;
                // There is no rollback: the token and the answers applied before the failing entry
                // stay in the simulator.
                if (!read_answer(value[i], a, error)) return false;
                // For a list of A, B and C, the first two are queued and C becomes the standing
                // answer, so requests get A, B, C, C and so on.
                if (i + 1 < value.size()) sim.push_answer(name, std::move(a));
                else sim.set_answer(name, std::move(a));
            }
        } else {
            Answer a;
            if (!read_answer(value, a, error)) return false;
            sim.set_answer(name, std::move(a));
        }
    }
    return true;
}

}  // namespace tw::sim
