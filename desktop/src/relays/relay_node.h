#pragma once
// One relay the page asks the shell to measure, read from the page's JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_bodies.h"

namespace tw::shell {

struct RelayNode {
    std::string id;
    std::string host;  // name or IP address; an IPv6 address may stand in brackets
    std::uint16_t port = 0;
};

// Reads one relay: an object with "id", "host" and "port" (other keys ignored)
// or an array of exactly those three values. Nothing on success, else the JSON
// reader's text ("missing field `host`", "invalid value: integer `70000`,
// expected u16", ...).
std::optional<std::string> relay_node_from_json(const nlohmann::json& value, RelayNode& out);

// The page argument "relays" of `probe_relays`: an array of relays; one element
// that cannot be read fails the whole argument.
std::optional<ArgumentError> read_relays_argument(const nlohmann::json& args, std::vector<RelayNode>& out);

// A relay worth probing: a short id of letters, digits and "-", a host of
// letters, digits and ".:-[]" of at most 253 bytes, and a port other than 0.
bool relay_node_is_valid(const RelayNode& node);

}  // namespace tw::shell
