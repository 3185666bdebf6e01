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
// A link is not followed.
FileDigest sha256_file(const std::filesystem::path& path);

// Whether a downloaded file's digest equals `expected` (trimmed, any letter
// case); the error text when the file cannot be hashed. The file is first closed
// to writers, through the one descriptor it is then hashed from: it must be this
// user's regular file with no other name, and it becomes read-only (0500), so
// nothing written into it later can change what was checked.
struct DigestCheck {
    bool match = false;
    std::optional<std::string> error;
};
DigestCheck verify_sha256(const std::filesystem::path& path, std::string_view expected);

}  // namespace tw::shell
