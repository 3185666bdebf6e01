/*
 * Turns the page's JSON list of relays into RelayNode values and decides which of them are fit to
 * probe. Reading and validating are separate steps with different outcomes: an element of the
 * wrong shape or type fails the whole argument with an error text, while a readable relay with a
 * bad id, host or port is rejected by relay_node_is_valid and can be skipped alone. The readers
 * return nothing on success and fill their output just then.
 */
#include "relays/relay_node.h"

#include "lib/command_args.h"

namespace tw::shell {
namespace {

constexpr const char* kStructName = "struct RelayNode";
constexpr std::size_t kFieldCount = 3;
// Inclusive limit: an id of 64 bytes passes and one of 65 does not.
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kMaxHostBytes = 253;  // longest DNS name (RFC 1035 section 2.3.4)

std::optional<std::string> read_text(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return invalid_type_text(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

// Parsed JSON holds non-negative integers as unsigned, but a value built from a C++ int is signed
// even when positive, so both kinds are accepted. A fraction such as 1.5 is neither and gets the
// type error.
std::optional<std::string> read_port(const nlohmann::json& v, std::uint16_t& out) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // The range is checked before the cast, which would otherwise wrap 70000 to 4464.
        if (n > 65535) return "invalid value: " + json_value_text(v) + ", expected u16";
        out = static_cast<std::uint16_t>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < 0 || n > 65535) return "invalid value: " + json_value_text(v) + ", expected u16";
        out = static_cast<std::uint16_t>(n);
        return std::nullopt;
    }
    return invalid_type_text(v, "u16");
}

// Compares ranges directly because std::isalnum depends on the locale and is undefined for
// negative char values. The bytes of a non-ASCII UTF-8 character match none of the ranges.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Fills a local node and moves it out at the end, so the caller's node keeps its old content when
// reading fails.
std::optional<std::string> relay_node_from_json(const nlohmann::json& value, RelayNode& out) {
    RelayNode node;
    if (value.is_object()) {
        // Members are visited in the object's own (sorted) order, so a wrong type
        // is reported before a missing field, as the reader meets them.
        bool has_id = false, has_host = false, has_port = false;
        for (const auto& [key, member] : value.items()) {
            std::optional<std::string> error;
            if (key == "id") {
                error = read_text(member, node.id);
                has_id = true;
            } else if (key == "host") {
                error = read_text(member, node.host);
                has_host = true;
            } else if (key == "port") {
                error = read_port(member, node.port);
                has_port = true;
            }
            if (error) return error;
        }
        // With several fields absent, the first in the order id, host, port is named: {"port":1}
        // reports id.
        if (!has_id) return std::string("missing field `id`");
        if (!has_host) return std::string("missing field `host`");
        if (!has_port) return std::string("missing field `port`");
        out = std::move(node);
        return std::nullopt;
    }
    // Length checks alternate with reads so that errors come in element order: [5] reports the
    // wrong type of 5, not the short length. Each check also guards the index after it, since
    // reading past the end of a const array is undefined.
    if (value.is_array()) {
        const std::string length_text = "invalid length ";
        const std::size_t n = value.size();
        if (n < 1) return length_text + "0, expected " + kStructName + " with 3 elements";
        if (auto e = read_text(value[0], node.id)) return e;
        if (n < 2) return length_text + "1, expected " + kStructName + " with 3 elements";
        if (auto e = read_text(value[1], node.host)) return e;
        if (n < 3) return length_text + "2, expected " + kStructName + " with 3 elements";
        if (auto e = read_port(value[2], node.port)) return e;
        // Checked last, so a wrong type among the first three elements is reported before a
        // surplus one.
        if (n > kFieldCount) return length_text + std::to_string(n) + ", expected fewer elements in array";
        out = std::move(node);
        return std::nullopt;
    }
    return invalid_type_text(value, kStructName);
}

std::optional<ArgumentError> read_relays_argument(const nlohmann::json& args, std::vector<RelayNode>& out) {
    static const std::string kKey = "relays";
    std::optional<ArgumentError> error;
    const nlohmann::json* v = find_argument(args, "probe_relays", kKey, error);
    // A null pointer means the lookup has filled in the error, which is passed on unchanged.
    if (!v) return error;
    if (!v->is_array()) return ArgumentError{kKey, invalid_type_text(*v, "a sequence")};
    std::vector<RelayNode> nodes;
    nodes.reserve(v->size());
    for (const auto& element : *v) {
        RelayNode node;
        // The first unreadable element ends the reading, and the relays read before it are
        // discarded with the local list.
        if (auto text = relay_node_from_json(element, node)) return ArgumentError{kKey, *text};
        nodes.push_back(std::move(node));
    }
    out = std::move(nodes);
    return std::nullopt;
}

// Port 0 is readable JSON, so it is turned down here and costs the page one relay instead of the
// whole list.
bool relay_node_is_valid(const RelayNode& node) {
    if (node.id.empty() || node.id.size() > kMaxIdBytes) return false;
    for (char c : node.id) {
        if (!is_ascii_alnum(c) && c != '-') return false;
    }
    if (node.host.empty() || node.host.size() > kMaxHostBytes) return false;
    for (char c : node.host) {
        // Tests characters, not structure; whether the host means anything is left to name
        // resolution. Colons and brackets are allowed for IPv6 addresses.
        if (!is_ascii_alnum(c) && c != '.' && c != ':' && c != '-' && c != '[' && c != ']') return false;
    }
    return node.port != 0;
}

}  // namespace tw::shell
