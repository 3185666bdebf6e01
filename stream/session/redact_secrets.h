#pragma once
// Removes secrets from log text before it leaves the machine.
#include <string>
#include <string_view>

namespace tw {

// Puts "[REDACTED]" in place of the values of secret-bearing keys (token=...,
// "access_token":"...", Authorization: Bearer ...), of tokens after "bearer "
// and of signed tokens beginning with "eyJ".
std::string redact_secrets(std::string_view text);

}  // namespace tw
