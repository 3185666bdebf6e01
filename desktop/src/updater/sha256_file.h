#pragma once
// SHA-256 (FIPS 180-4) of a downloaded file, compared with the digest the page gave.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::shell {

// `text` without ASCII white space at either end.
std::string trim_blank(std::string_view text);

// Exactly 64 characters of 0-9, a-f, A-F.
bool is_sha256_hex(std::string_view text);

// The file's digest as 64 lower-case hex digits, or the error text
// ("Cannot open file for hashing: ...", "Hashing failed: ...").
struct FileDigest {
    std::string hex;
    std::optional<std::string> error;
};
FileDigest sha256_file(const std::filesystem::path& path);

// Whether the file's digest equals `expected` (trimmed, any letter case); the
// error text when the file cannot be hashed.
struct DigestCheck {
    bool match = false;
    std::optional<std::string> error;
};
DigestCheck verify_sha256(const std::filesystem::path& path, std::string_view expected);

}  // namespace tw::shell
