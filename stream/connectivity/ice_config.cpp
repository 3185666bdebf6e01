/*
 * Reads the service's JSON answer and picks the first TURN URL in it that the client can use, with
 * the credentials, time limits and relay label that go with it. parse_ice_servers finds the
 * entries, takes their texts and numbers through the tolerant JSON helpers, and tries their URLs
 * in order with parse_turn_url, which splits out host and port. Both parsers write to the caller's
 * configuration on success alone, and both clear the error text first. A false result with an
 * empty error from parse_turn_url means the text is no TURN URL, not that it is a malformed one.
 */
#include "connectivity/ice_config.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

namespace tw {
namespace {

using json = nlohmann::json;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool begins_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

void append_texts(const json& v, std::vector<std::string>& out) {
    if (v.is_string()) {
        out.push_back(v.get<std::string>());
    } else if (v.is_array()) {
        for (const json& e : v) {
            if (e.is_string()) out.push_back(e.get<std::string>());
        }
    }
}

// An array root has no label. The location is added when the name does not hold it already:
// "Frankfurt 2" and "DE" give "Frankfurt 2 / DE", while "Frankfurt DE" stays as it is.
std::string relay_label(const json& root) {
    if (!root.is_object()) return {};
    const auto it = root.find("relay");
    if (it == root.end() || !it->is_object()) return {};
    const std::string name = json_text_or_empty(*it, "name");
    const std::string location = json_text_or_empty(*it, "location");
    if (!location.empty() && name.find(location) == std::string::npos) return name + " / " + location;
    return name;
}

}  // namespace

std::string json_text_or_empty(const json& value, const char* key) {
    if (!value.is_object()) return {};
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The order of the keys is their priority. A key whose value is not a number, such as the text
// "50", is passed over and the next is tried. 0 stands for no number found, so a caller cannot
// tell that from a real 0.
std::int64_t json_first_integer(const json& value, const std::vector<const char*>& keys) {
    if (!value.is_object()) return 0;
    for (const char* key : keys) {
        const auto it = value.find(key);
        if (it == value.end()) continue;
        // Must come before the signed test, which is also true for unsigned values:
        // 18446744073709551615 would otherwise turn negative instead of being capped.
        if (it->is_number_unsigned()) {
            const std::uint64_t u = it->get<std::uint64_t>();
            constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
        }
        if (it->is_number_integer()) return it->get<std::int64_t>();
        if (it->is_number_float()) {
            const double d = it->get<double>();
            if (d != d) return 0;
            // This bound is 2^63. A double cannot hold the int64 maximum exactly, and casting a
            // value outside the range is undefined, so 2^63 itself is capped too.
            if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
            if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(d);
        }
    }
    return 0;
}

std::vector<std::string> json_url_list(const json& entry) {
    std::vector<std::string> out;
    if (!entry.is_object()) return out;
    if (const auto it = entry.find("urls"); it != entry.end()) append_texts(*it, out);
    if (const auto it = entry.find("url"); it != entry.end()) append_texts(*it, out);
    return out;
}

std::string trim_whitespace(const std::string& text) {
    const char* ws = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(ws);
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(ws);
    return text.substr(first, last - first + 1);
}

// port is written on success alone. The limit of five characters keeps value at 99999 or less, so
// the sum cannot overflow; "00080" gives 80, while "000080" is refused for its length.
bool parse_port_text(const std::string& text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool parse_turn_url(const std::string& url, TurnClient::Config& config, std::string& error) {
    error.clear();
    const std::string text = trim_whitespace(url);
    if (text.size() >= 6 && begins_with(text, "turns:")) {
        error = "TURN: turns: (TLS) relays are not supported \u2014 UDP only";
        return false;
    }
    if (text.size() < 5 || !begins_with(text, "turn:")) return false;
    std::string rest = text.substr(5);
    std::string query;
    // The query goes first, so that slashes before it count as trailing: "h:3479/?transport=udp"
    // leaves "h:3479".
    if (const std::size_t q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::size_t start = 0;
    // A trailing & puts start at query.size(), where substr still gives an empty piece, and the
    // loop then ends for want of another &. Pieces without = and unknown keys are ignored.
    while (start <= query.size() && !query.empty()) {
        const std::size_t amp = query.find('&', start);
        const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (const std::size_t eq = piece.find('='); eq != std::string::npos) {
            const std::string key = lower(trim_whitespace(piece.substr(0, eq)));
            const std::string value = lower(trim_whitespace(piece.substr(eq + 1)));
            if (key == "transport" && value != "udp") {
                error = "TURN: unsupported transport '" + value + "' (UDP only)";
                return false;
            }
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    // 3478, the standard TURN port, holds when the URL names none. A colon with nothing after it
    // is refused, since parse_port_text rejects empty text.
    std::uint16_t port = 3478;
    std::string host;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "TURN: malformed IPv6 relay URL";
            return false;
        }
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                error = "TURN: malformed relay URL (expected :port after ])";
                return false;
            }
            if (!parse_port_text(rest.substr(close + 2), port)) {
                error = "TURN: invalid relay port in URL";
                return false;
            }
        }
    } else if (const std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        if (!parse_port_text(rest.substr(colon + 1), port)) {
            error = "TURN: invalid relay port in URL";
            return false;
        }
    } else {
        host = rest;
    }
    if (host.empty()) {
        error = "TURN: relay URL has no host";
        return false;
    }
    if (host.find_first_of(" \t\r\n") != std::string::npos) {
        error = "TURN: relay URL host contains whitespace";
        return false;
    }
    config.host = host;
    config.port = port;
    return true;
}

bool parse_ice_servers(const std::string& body, TurnClient::Config& config, std::string& error) {
    error.clear();
    json root;
    try {
        root = json::parse(body);
    } catch (const std::exception& e) {
        error = std::string("TURN: invalid /api/ice JSON: ") + e.what();
        return false;
    }
    if (!root.is_object() && !root.is_array()) {
        error = "TURN: /api/ice JSON is neither an object nor an array";
        return false;
    }
    // The pointers refer into root, which must stay unchanged while they are used.
    std::vector<const json*> entries;
    if (root.is_array()) {
        for (const json& e : root) entries.push_back(&e);
    } else if (const auto it = root.find("iceServers"); it != root.end() && it->is_array()) {
        for (const json& e : *it) entries.push_back(&e);
    } else {
        entries.push_back(&root);
    }
    const std::string label = relay_label(root);
    // The latest reason for passing over a TURN URL; it is reported when no later URL succeeds.
    std::string remembered;
    for (const json* entry : entries) {
        if (!entry->is_object()) continue;
        const std::string username = json_text_or_empty(*entry, "username");
        std::string credential = json_text_or_empty(*entry, "credential");
        if (credential.empty()) credential = json_text_or_empty(*entry, "password");
        std::int64_t ttl = json_first_integer(*entry, {"ttl", "ttl_sec", "ttlSec"});
        for (const std::string& url : json_url_list(*entry)) {
            // Parsing into a copy keeps the caller's configuration whole when the URL is good but
            // the username is missing.
            TurnClient::Config copy = config;
            std::string url_error;
            if (parse_turn_url(url, copy, url_error)) {
                if (username.empty()) {
                    remembered = "TURN: /api/ice TURN entry has no username";
                    continue;
                }
                copy.urls = {url};
                copy.username = username;
                copy.password = credential;
                // The cap comes before the cast, so the value fits 32 bits. With a lifetime of
                // 600, ttl 300 shortens it to 300, ttl 30 gives the floor of 60, and ttl 86400
                // leaves 600. A lifetime of 0 or less takes the ttl, with the same floor.
                if (ttl > 86400) ttl = 86400;
                if (ttl > 0) {
                    const auto t = static_cast<std::int32_t>(ttl);
                    copy.ttl_sec = t;
                    if (copy.lifetime_sec <= 0 || t < copy.lifetime_sec) copy.lifetime_sec = std::max(t, 60);
                }
                if (!label.empty()) copy.label = label;
                config = copy;
                error.clear();
                return true;
            }
            if (begins_with(url, "turn:") || begins_with(url, "turns:")) remembered = url_error;
        }
    }
    error = remembered.empty() ? "TURN: /api/ice contains no usable turn:<host>:<port>?transport=udp URL" : remembered;
    return false;
}

}  // namespace tw
