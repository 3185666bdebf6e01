#pragma once
// The stream the page asks for with `start_stream`: which agent (host and four
// ports), which session and session token, codec, frame rate and bit rate, and
// the player's overlay and input preferences. Read from the command's JSON
// argument `target`, then checked as a whole by `is_valid_target`.
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "lib/command_bodies.h"

namespace tw::shell {

// Field names are the page's JSON keys; declaration order is the order of the
// array form and of the missing-key report.
struct StreamTarget {
    std::string sessionId;
    std::string host;
    std::uint16_t controlPort = 0;
    std::uint16_t videoPort = 0;
    std::uint16_t audioPort = 0;
    std::uint16_t inputPort = 0;
    std::string token;  // the session token: only ever in the engine's environment
    std::string codec;
    std::uint32_t fps = 0;
    std::uint32_t bitrateKbps = 0;
    std::uint8_t hudTransparency = 0;
    std::string lang;
    std::string hwaccel;  // checked, never passed to the engine
    bool audioOff = false;
    bool noGrab = false;
    std::string hotkeys;
};

// Reads a target from an object (keys in byte order, unknown keys skipped) or
// an array (by position). On failure: the JSON reader's text, for example
// "missing field `host`" or "invalid type: floating point `60.0`, expected u32".
std::variant<StreamTarget, std::string> stream_target_from_json(const nlohmann::json& value);

// The argument `target` of the command's argument object; on failure the
// argument error the page is answered with.
std::variant<StreamTarget, ArgumentError> read_stream_target(const nlohmann::json& args);

// The rule every clause of which a target must meet before anything is started.
bool is_valid_target(const StreamTarget& target);

}  // namespace tw::shell
