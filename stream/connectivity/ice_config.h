#pragma once
// The service's ICE answer ("/api/ice") turned into the TURN client's
// configuration, and the turn: URL reader the client also uses. Only plain
// UDP TURN: "turns:" and other transports are refused with a message; other
// schemes are passed over silently. Never throws.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "connectivity/turn_client.h"

namespace tw {

bool parse_ice_servers(const std::string& body, TurnClient::Config& config, std::string& error);
bool parse_turn_url(const std::string& url, TurnClient::Config& config, std::string& error);

std::string json_text_or_empty(const nlohmann::json& value, const char* key);
std::int64_t json_first_integer(const nlohmann::json& value, const std::vector<const char*>& keys);
std::vector<std::string> json_url_list(const nlohmann::json& entry);
std::string trim_whitespace(const std::string& text);
bool parse_port_text(const std::string& text, std::uint16_t& port);

}  // namespace tw
