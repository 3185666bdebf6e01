/*
 * Reads a stream target from JSON and checks its values, in two separate steps. One table,
 * `fields()`, drives the reading of both the object and the array form: each row names a key, a
 * type rule and the member to fill, and `convert` checks a value against the rule before storing
 * it. Reading stops at the first error and returns its text. `is_valid_target` then judges the
 * filled struct, so a value of the right type, such as port 0, reads well and is refused only
 * there.
 */
#include "engine/stream_target.h"

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/utf8_text.h"
#include "lib/command_args.h"

namespace tw::shell {
namespace {

using nlohmann::json;

constexpr std::size_t kFieldCount = 16;
// The number of rows marked required in the table; the array form uses it as its shortest length,
// so both must change together.
constexpr std::size_t kRequiredCount = 10;

enum class Kind { text, u8, u16, u32, flag };

struct Field {
    const char* key;
    Kind kind;
    bool required;
    std::function<void(StreamTarget&, const json&)> store;
};

template <class T>
std::function<void(StreamTarget&, const json&)> into(T StreamTarget::*member) {
    // `get` converts to the member's type without a range check: 70000 would be cut to 4464 in a
    // 16-bit port. `convert` must have checked the value first.
    return [member](StreamTarget& t, const json& v) { t.*member = v.get<T>(); };
}

// Declaration order.
const std::array<Field, kFieldCount>& fields() {
    // Row i also reads array element i. The required rows must stay in front, because an array of
    // ten elements is accepted by its length alone and fills rows 0 to 9.
    static const std::array<Field, kFieldCount> table{{
        {"sessionId", Kind::text, true, into(&StreamTarget::sessionId)},
        {"host", Kind::text, true, into(&StreamTarget::host)},
        {"controlPort", Kind::u16, true, into(&StreamTarget::controlPort)},
        {"videoPort", Kind::u16, true, into(&StreamTarget::videoPort)},
        {"audioPort", Kind::u16, true, into(&StreamTarget::audioPort)},
        {"inputPort", Kind::u16, true, into(&StreamTarget::inputPort)},
        {"token", Kind::text, true, into(&StreamTarget::token)},
        {"codec", Kind::text, true, into(&StreamTarget::codec)},
        {"fps", Kind::u32, true, into(&StreamTarget::fps)},
        {"bitrateKbps", Kind::u32, true, into(&StreamTarget::bitrateKbps)},
        {"hudTransparency", Kind::u8, false, into(&StreamTarget::hudTransparency)},
        {"lang", Kind::text, false, into(&StreamTarget::lang)},
        {"hwaccel", Kind::text, false, into(&StreamTarget::hwaccel)},
        {"audioOff", Kind::flag, false, into(&StreamTarget::audioOff)},
        {"noGrab", Kind::flag, false, into(&StreamTarget::noGrab)},
        {"hotkeys", Kind::text, false, into(&StreamTarget::hotkeys)},
    }};
    return table;
}

// Converts one value by its field's type rule; the reader's text on failure.
std::optional<std::string> convert(const Field& field, const json& v, StreamTarget& target) {
    switch (field.kind) {
    case Kind::text:
        if (!v.is_string()) return invalid_type_text(v, "a string");
        break;
    case Kind::flag:
        if (!v.is_boolean()) return invalid_type_text(v, "a boolean");
        break;
    case Kind::u8:
    case Kind::u16:
    case Kind::u32: {
        const char* name = field.kind == Kind::u8 ? "u8" : field.kind == Kind::u16 ? "u16" : "u32";
        const std::uint64_t max = field.kind == Kind::u8 ? 0xFF : field.kind == Kind::u16 ? 0xFFFF : 0xFFFFFFFFull;
        // The parser stores integers from 0 up as unsigned and negative ones as signed. The
        // unsigned test comes first because `is_number_integer` is true for both.
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() > max) return "invalid value: " + json_value_text(v) + ", expected " + name;
        } else if (v.is_number_integer()) {
            if (v.get<std::int64_t>() < 0) return "invalid value: " + json_value_text(v) + ", expected " + name;
            // A signed value of 0 or more can come from JSON built in code rather than parsed; the
            // same upper bound applies.
            if (static_cast<std::uint64_t>(v.get<std::int64_t>()) > max)
                return "invalid value: " + json_value_text(v) + ", expected " + name;
        } else {
            // Floating point numbers end here too, even whole ones: 60.0 is a type error, not 60.
            return invalid_type_text(v, name);
        }
        break;
    }
    }
    field.store(target, v);
    return std::nullopt;
}

std::string invalid_length(std::size_t n, const std::string& expected) {
    return "invalid length " + std::to_string(n) + ", expected " + expected;
}

bool all_of_chars(std::string_view text, const std::function<bool(char)>& ok) {
    for (char c : text)
        if (!ok(c)) return false;
    return true;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool one_of(std::string_view text, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed)
        if (text == a) return true;
    return false;
}

}  // namespace

std::variant<StreamTarget, std::string> stream_target_from_json(const json& value) {
    StreamTarget target;
    const auto& table = fields();
    if (value.is_object()) {
        std::array<bool, kFieldCount> present{};
        // The object keeps its keys sorted by bytes, which is the order members are read in.
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A key that matches no row falls out of this loop unread, whatever its value is.
            for (std::size_t i = 0; i < kFieldCount; ++i) {
                if (it.key() != table[i].key) continue;
                // The first bad value in key order ends the reading, before any check for missing
                // keys.
                if (auto error = convert(table[i], it.value(), target)) return *error;
                present[i] = true;
                break;
            }
        }
        for (std::size_t i = 0; i < kFieldCount; ++i)
            if (table[i].required && !present[i]) return std::string("missing field `") + table[i].key + "`";
        return target;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        if (n < kRequiredCount) return invalid_length(n, "struct StreamTarget with 16 elements");
        // Elements are converted before the surplus is reported, so with 17 elements and a wrong
        // type in the 16th, the type error wins. Optional fields past the end of a shorter array
        // keep their defaults.
        for (std::size_t i = 0; i < kFieldCount && i < n; ++i)
            if (auto error = convert(table[i], value[i], target)) return *error;
        if (n > kFieldCount) return invalid_length(n, "fewer elements in array");
        return target;
    }
    return invalid_type_text(value, "struct StreamTarget");
}

std::variant<StreamTarget, ArgumentError> read_stream_target(const json& args) {
    std::optional<ArgumentError> missing;
    const json* value = find_argument(args, "start_stream", "target", missing);
    // Relies on `find_argument` filling `missing` whenever it returns null.
    if (!value) return *missing;
    auto read = stream_target_from_json(*value);
    if (auto* error = std::get_if<std::string>(&read)) return ArgumentError{"target", *error};
    return std::get<StreamTarget>(std::move(read));
}

bool is_valid_target(const StreamTarget& t) {
    // The clauses are joined with `&=`, so each one runs even after an earlier one failed. Inside
    // a clause `&&` does stop early, which keeps `front()` from being called on an empty string.
    bool ok = true;
    // Both go onto the engine's command line: a leading '-' would make them
    // read as options there, and no host name, address or session id has one.
    ok &= t.host.size() >= 1 && t.host.size() <= 253 && t.host.front() != '-' &&
          all_of_chars(t.host, [](char c) { return ascii_alnum(c) || std::string_view(".:-[]").find(c) != std::string_view::npos; });
    ok &= t.sessionId.size() >= 1 && t.sessionId.size() <= 64 && t.sessionId.front() != '-' &&
          all_of_chars(t.sessionId, [](char c) { return hex_digit(c) || c == '-'; });
    // The limit counts bytes, not characters: 4096 bytes hold 2048 two-byte characters.
    ok &= t.token.size() <= 4096 && is_nonempty_text_without_controls(t.token);
    ok &= one_of(t.codec, {"av1", "h264", "h265", "hevc"});
    // The empty text is what an absent optional field leaves behind, so it must pass here and in
    // the next clause.
    ok &= one_of(t.lang, {"", "ru", "en"});
    ok &= one_of(t.hwaccel, {"", "auto", "cuda", "none", "vaapi"});
    // Empty hotkeys pass, since `all_of_chars` is true for a text without characters.
    ok &= t.hotkeys.size() <= 256 &&
          all_of_chars(t.hotkeys, [](char c) { return ascii_alnum(c) || std::string_view("+=;").find(c) != std::string_view::npos; });
    ok &= t.controlPort != 0 && t.videoPort != 0 && t.audioPort != 0 && t.inputPort != 0;
    ok &= t.fps >= 1 && t.fps <= 240;
    ok &= t.bitrateKbps >= 500 && t.bitrateKbps <= 1000000;
    ok &= t.hudTransparency <= 90;
    return ok;
}

}  // namespace tw::shell
