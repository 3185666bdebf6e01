#pragma once
// The installer a page asks for, and the answer of `install_update`.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/command_bodies.h"

namespace tw::shell {

struct UpdateTarget {
    std::string url;                    // absolute, or a path on the service site ("/downloads/...")
    std::optional<std::string> sha256;  // 64 hex digits, either case; blanks around are ignored
};

struct InstallResult {
    bool ok = false;
    std::optional<std::string> error;  // none when ok
};

// {"ok":...,"error":...}; "error" is always present (null when ok).
nlohmann::ordered_json install_result_json(const InstallResult& result);

// One target: an object with "url" and optionally "sha256" (other keys ignored),
// or a two-element array of those. Nothing on success, else the JSON reader's text.
std::optional<std::string> update_target_from_json(const nlohmann::json& value, UpdateTarget& out);

// The page argument "target" of `install_update`.
std::optional<ArgumentError> read_update_target(const nlohmann::json& args, UpdateTarget& out);

}  // namespace tw::shell
