#include "updater/update_target.h"

#include "lib/command_args.h"

namespace tw::shell {
namespace {

constexpr const char* kStructName = "struct UpdateTarget";

std::optional<std::string> read_url(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return invalid_type_text(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> read_digest(const nlohmann::json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!v.is_string()) return invalid_type_text(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json install_result_json(const InstallResult& result) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["ok"] = result.ok;
    j["error"] = result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json(nullptr);
    return j;
}

std::optional<std::string> update_target_from_json(const nlohmann::json& value, UpdateTarget& out) {
    UpdateTarget target;
    if (value.is_object()) {
        bool has_url = false;
        for (const auto& [key, member] : value.items()) {
            std::optional<std::string> error;
            if (key == "url") {
                error = read_url(member, target.url);
                has_url = true;
            } else if (key == "sha256") {
                error = read_digest(member, target.sha256);
            }
            if (error) return error;
        }
        if (!has_url) return std::string("missing field `url`");
        out = std::move(target);
        return std::nullopt;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        const std::string expected = std::string(", expected ") + kStructName + " with 2 elements";
        if (n < 1) return "invalid length 0" + expected;
        if (auto e = read_url(value[0], target.url)) return e;
        if (n < 2) return "invalid length 1" + expected;
        if (auto e = read_digest(value[1], target.sha256)) return e;
        if (n > 2) return "invalid length " + std::to_string(n) + ", expected fewer elements in array";
        out = std::move(target);
        return std::nullopt;
    }
    return invalid_type_text(value, kStructName);
}

std::optional<ArgumentError> read_update_target(const nlohmann::json& args, UpdateTarget& out) {
    static const std::string kKey = "target";
    std::optional<ArgumentError> error;
    const nlohmann::json* v = find_argument(args, "install_update", kKey, error);
    if (!v) return error;
    if (auto text = update_target_from_json(*v, out)) return ArgumentError{kKey, *text};
    return std::nullopt;
}

}  // namespace tw::shell
