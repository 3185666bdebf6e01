/*
 * Copies log text from left to right and replaces secret values on the way. At the start of each
 * word it tries three forms in order: a known key with a separator and value, the word bearer with
 * a token, and a dotted token beginning with eyJ. A match writes its replacement and jumps past
 * the matched text; otherwise one byte is copied and the scan moves on. Key names, quotes and
 * separators stay, so the log line remains readable.
 */
#include "session/redact_secrets.h"

#include <array>

namespace tw {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// Tried in this order; the first match wins.
constexpr std::array<std::string_view, 16> kSecretKeys = {
    "authorization", "proxy_authorization", "client_secret", "refresh_token",
    "access_token",  "session_token",       "agent_token",   "auth_token",
    "api_key",       "apikey",              "passphrase",    "password",
    "passwd",        "secret",              "pwd",           "token",
};

// Decides where words begin and end. '_' belongs to a word but '-' does not, so my_token holds no
// key start at token, while my-token does.
bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// word must be given in lower case, as only the text is folded. p must not exceed text.size(), or
// the unsigned subtraction wraps.
bool starts_with_nocase(std::string_view text, std::size_t p, std::string_view word) {
    if (text.size() - p < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[p + i]) != word[i]) return false;
    return true;
}

// The key at p, each '_' of it matching '_' or '-', ending at a non-word byte.
bool key_at(std::string_view text, std::size_t p, std::string_view key) {
    if (text.size() - p < key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = text[p + i];
        if (key[i] == '_') {
            if (c != '_' && c != '-') return false;
        } else if (lower(c) != key[i]) {
            return false;
        }
    }
    // The end check keeps "tokens=abc" from matching the key token.
    const std::size_t end = p + key.size();
    return end == text.size() || !is_word_byte(text[end]);
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i;
}

bool is_value_end(char c) {
    switch (c) {
        case ' ': case '\t': case '\r': case '\n': case '"': case '&': case '\'':
        case ')': case ',': case ';': case '}': case ']':
            return true;
        default:
            return false;
    }
}

bool is_bearer_token_byte(char c) {
    return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_' ||
           c == '~';
}

bool is_signed_token_byte(char c) {
    return is_alnum(c) || c == '-' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' ||
           c == '.';
}

// Step 1: key, separator, value. Returns the position to go on from, or 0 when
// nothing matched at p (p itself is never a valid continuation).
std::size_t redact_key_value(std::string_view text, std::size_t p, std::string& out) {
    // Every return of 0 comes before the first append to out, so the caller can go on to the other
    // forms without undoing anything.
    std::size_t key_len = 0;
    for (const auto key : kSecretKeys) {
        if (key_at(text, p, key)) {
            key_len = key.size();
            break;
        }
    }
    if (key_len == 0) return 0;

    std::size_t i = skip_blanks(text, p + key_len);
    // Steps over the quote that closes a JSON key, as in "token":"v".
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) i = skip_blanks(text, i + 1);
    if (i >= text.size() || (text[i] != '=' && text[i] != ':')) return 0;
    i = skip_blanks(text, i + 1);
    // Keeps the scheme word in the output and makes the token after it the value; otherwise the
    // value would end at the blank and the token would remain.
    if (starts_with_nocase(text, i, "bearer ")) i = skip_blanks(text, i + 7);

    const std::size_t v = i;
    if (v >= text.size()) return 0;
    // An existing placeholder is copied as it is. Since ']' ends a plain value, replacing it again
    // would add one more ']' on each pass.
    if (text.substr(v, kRedacted.size()) == kRedacted) {
        out.append(text.substr(p, v + kRedacted.size() - p));
        return v + kRedacted.size();
    }
    const char first = text[v];
    if (first == '"' || first == '\'') {
        // A quoted value runs to the next quote of the same kind, so blanks and commas inside it
        // are covered too.
        const std::size_t close = text.find(first, v + 1);
        const std::size_t value_end = close == std::string_view::npos ? text.size() : close;
        if (value_end == v + 1) return 0;  // empty value
        out.append(text.substr(p, v - p));
        out.push_back(first);
        out.append(kRedacted);
        out.push_back(first);  // a missing closing quote is added
        return close == std::string_view::npos ? text.size() : close + 1;
    }
    std::size_t end = v;
    while (end < text.size() && !is_value_end(text[end])) ++end;
    if (end == v) return 0;
    out.append(text.substr(p, v - p));
    out.append(kRedacted);
    return end;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    while (p < text.size()) {
        const bool word_start = p == 0 || !is_word_byte(text[p - 1]);
        if (word_start) {
            if (const std::size_t next = redact_key_value(text, p, out); next != 0) {
                p = next;
                continue;
            }
            if (starts_with_nocase(text, p, "bearer ")) {
                out.append(text.substr(p, 7));
                std::size_t end = p + 7;
                while (end < text.size() && is_bearer_token_byte(text[end])) ++end;
                // Needs at least 6 token bytes, so "bearer abcde" stays and "bearer abcdef" is
                // replaced. A shorter word is left to the main scan.
                if (end - (p + 7) > 5) {
                    out.append(kRedacted);
                    p = end;
                } else {
                    p += 7;
                }
                continue;
            }
            if (text.size() - p >= 16 && text.substr(p, 3) == "eyJ") {
                std::size_t end = p;
                int dots = 0;
                while (end < text.size() && is_signed_token_byte(text[end])) {
                    if (text[end] == '.') ++dots;
                    ++end;
                }
                // Both 16 bytes and a dot are required, which leaves short or undotted words
                // beginning with eyJ in place.
                if (end - p > 15 && dots > 0) {
                    out.append(kRedacted);
                    p = end;
                    continue;
                }
            }
        }
        out.push_back(text[p]);
        ++p;
    }
    return out;
}

}  // namespace tw
