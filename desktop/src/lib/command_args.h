#pragma once
// Reading page arguments out of a command's argument object, with the texts the
// page sees when one is missing or of the wrong JSON type.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/command_bodies.h"

namespace tw::shell {

// A number as the JSON reader names it: the shortest digits that read back as
// the same double, never with an exponent, and a whole number keeps ".0"
// ("60.0", "1.5", "100000000000000000000.0").
inline std::string json_float_text(double d) {
    // The shortest digits come from the scientific form ("1e+30", "-2.5e-07");
    // they are then written out in full, padded with zeros.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    const auto e = sci.find('e');
    if (e == std::string::npos) return sci;  // inf, nan
    std::string sign, digits;
    for (std::size_t i = 0; i < e; ++i) {
        if (sci[i] == '-') sign = "-";
        else if (sci[i] != '.') digits += sci[i];
    }
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string out;
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

// How the JSON reader names a value it did not expect: "integer `5`",
// "string \"x\"", "boolean `true`", "null", "floating point `1.5`", "map", "sequence".
inline std::string json_value_text(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + json_float_text(v.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    default: return "value";
    }
}

// "invalid type: integer `5`, expected a string"
inline std::string invalid_type_text(const nlohmann::json& v, const std::string& expected) {
    return "invalid type: " + json_value_text(v) + ", expected " + expected;
}

// The argument `key` of `command`, or the missing-key error. Arguments that are
// not an object hold no keys.
inline const nlohmann::json* find_argument(const nlohmann::json& args, const std::string& command,
                                           const std::string& key, std::optional<ArgumentError>& error) {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) return &*it;
    }
    error = ArgumentError{key, "command " + command + " missing required key " + key};
    return nullptr;
}

// A string argument; the error names the argument and the reader's text.
inline std::optional<ArgumentError> read_string_argument(const nlohmann::json& args, const std::string& command,
                                                         const std::string& key, std::string& out) {
    std::optional<ArgumentError> error;
    const nlohmann::json* v = find_argument(args, command, key, error);
    if (!v) return error;
    if (!v->is_string()) return ArgumentError{key, invalid_type_text(*v, "a string")};
    out = v->get<std::string>();
    return std::nullopt;
}

}  // namespace tw::shell
