/*
 * Parses URL text into a Url and gives back its serialized form, its origin and host comparisons.
 * parse_url cleans the input with url_input_text, then walks it byte by byte through a state
 * machine that fills the Url, resolving against an optional base. Hosts go through parse_host,
 * which picks IPv6, opaque, domain or IPv4 handling and yields one normalized spelling. Path
 * segments are kept in a PathList while parsing and joined into url.path at the end. Because
 * parsing normalizes case, default ports and address forms, origin and same_origin can compare
 * plain strings.
 */
#include "platform/url.h"

#include <array>
#include <cstring>
#include <vector>

#include <glib.h>

namespace tw::shell {
namespace {

// These helpers work on ASCII ranges alone, so results do not depend on the process locale as
// isalpha or tolower would.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a character that passed is_ascii_hex; any other input gives a meaningless number. 'F' is
// lowered to 'f', then 'f' - 'a' + 10 = 15.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

// Schemes without an entry, "file" among them, have no default, so the Port state keeps whatever
// port they are given.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Expects a lowercase scheme, which the Scheme state produces. For these schemes the parser also
// takes '\' as a slash, refuses an empty host outside "file", and handles the host as a domain.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// These sets build on one another, so adding a character to in_query_set also changes the path and
// userinfo sets, but not the fragment set.
bool in_fragment_set(unsigned char c) { return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool in_query_set(unsigned char c) { return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// Covers the characters that separate user, password, host and path, so that href() can write
// credentials back without creating a new delimiter. The range '[' to '^' takes in '[', '\', ']'
// and '^'.
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// '%' is in none of the sets passed here, so escapes already in the input are copied unchanged
// instead of becoming "%25". Input is handled bytewise: the UTF-8 pair C3 A9 becomes "%C3%A9".
void append_encoded(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
    static const char digits[] = "0123456789ABCDEF";
    if (in_set(c)) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

// A '%' without two hex digits after it is copied literally, so decoding cannot fail. "%41%4"
// becomes "A%4". The result may hold any byte, including NUL and invalid UTF-8, which the caller
// has to check.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Applied to opaque hosts before encoding. '%' is allowed here because those hosts keep their
// escapes undecoded.
bool forbidden_host_char(unsigned char c) {
    switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}
// Stricter than the host set because it runs after percent-decoding: a '%' still present then is a
// literal one, as from "%25", and is refused.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// --- IPv4 -------------------------------------------------------------------

std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // Reached when the text was just "0x" or "0X", which counts as zero.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_ascii_hex(c)) d = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Returning here leaves the remaining characters unread. The host is still refused,
        // because 2^40 exceeds both the 255 bound and the largest limit in parse_ipv4, 2^32.
        if (v > 0xFFFFFFFFFFull) return std::uint64_t{1} << 40;  // beyond any valid value; keeps arithmetic bounded
    }
    return v;
}

// Returns at least one part, even for empty input, which is why callers use back() without
// checking. "a..b" gives "a", "", "b", and a trailing dot gives a trailing empty part. The views
// point into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored. The test is looser
// than parse_ipv4_number: "a.09" and "a.0x" both count, so a malformed number leads to a refused
// host and not to a domain name.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (!is_ascii_hex(c)) return false;
        return true;
    }
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = parse_ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    // Every part but the last stands for exactly one byte; a larger value would spill into its
    // neighbour when shifted below.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // With k parts the last covers 5 - k bytes. Three parts give 8 * 2 = 16 bits, so the last must
    // be below 65536.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
        if (i) out += '.';
    }
    return out;
}

// --- IPv6 -------------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // Reading past the end yields NUL, which is neither a hex digit, ':' nor '.', so the lookahead
    // below needs no bounds checks.
    auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        // Keeps the writes to address in range: a ninth piece is refused before anything is
        // stored.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would make the number of omitted zeros ambiguous.
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex belong to a decimal IPv4 tail, so step back and read
            // them again in base 10.
            p -= static_cast<std::size_t>(length);
            // The tail fills two pieces, so at least two slots must be free.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (p < in.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    int number = at(p) - '0';
                    // The -1 start tells "no digit yet" from a zero, so a lone "0" is accepted
                    // while "01" is refused.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one 16-bit piece: 1 then 2 gives 1 * 0x100 + 2 =
                // 0x0102. The slot advances after the second and fourth numbers.
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single ':' must be followed by another piece, so "1:" fails here. For "1::" a
            // second ':' remains and is handled at the top of the loop.
            if (p >= in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Move the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "::1", compress is 1 and piece is 2, so one swap exchanges slot 1 with slot 7.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // Serialize: the first longest run (length > 1) of zero pieces becomes "::".
    int best = -1, best_len = 1;
    // Starting best_len at 1 leaves a lone zero uncompressed, and the strict comparison keeps the
    // earlier of two equal runs. 1:0:0:2:0:0:0:3 comes out as 1:0:0:2::3.
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // After an earlier piece one ':' is already written, so a second completes the "::"; a
            // run at the start has to write both.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", address[static_cast<std::size_t>(i)]);
        out += buf;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// --- hosts ------------------------------------------------------------------

std::optional<std::string> parse_host(std::string_view input, bool not_special) {
    if (!input.empty() && input.front() == '[') {
        // This also refuses a lone "[", so at least two characters are present when the size is
        // reduced by 2.
        if (input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (not_special) {
        std::string out;
        for (unsigned char c : input) {
            if (forbidden_host_char(c)) return std::nullopt;
            // The host of a non-special scheme is not decoded, lowercased or read as IPv4;
            // controls and non-ASCII bytes are escaped.
            append_encoded(out, c, in_c0_set);
        }
        return out;
    }
    std::string domain = percent_decode(input);
    // Decoded bytes must be UTF-8 before IDNA conversion. With an explicit length GLib also
    // refuses embedded NUL bytes, which would otherwise cut short the c_str() calls below.
    if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr)) return std::nullopt;
    std::string ascii;
    bool plain = true;
    for (unsigned char c : domain) plain = plain && c < 0x80;
    if (plain) {
        for (char c : domain) ascii += lower(c);
        // Punycode labels are checked by the IDNA step as well.
        if (ascii.find("xn--") != std::string::npos) {
            // The converted text is discarded: a null result refuses the host, otherwise the
            // lowercased input is kept. GLib allocates the string, so it has to be released with
            // g_free.
            gchar* checked = g_hostname_to_ascii(ascii.c_str());
            if (!checked) return std::nullopt;
            g_free(checked);
        }
    } else {
        gchar* converted = g_hostname_to_ascii(domain.c_str());
        if (!converted) return std::nullopt;
        for (const char* c = converted; *c; ++c) ascii += lower(*c);
        g_free(converted);
    }
    if (ascii.empty()) return std::nullopt;
    // Checked on the final ASCII form, so a delimiter hidden by escaping is caught: "a%2Fb"
    // decodes to "a/b" and is refused.
    for (unsigned char c : ascii)
        if (forbidden_domain_char(c)) return std::nullopt;
    // There is no fallback to a name: "foo.1" ends in a number but is not valid IPv4, so the whole
    // host is refused.
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// --- paths ------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots, so "%2e%2E" climbs one level just like "..". Without this, an
// escaped form would stay in the path as an ordinary segment.
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    if (s.size() == 4) {
        std::string l;
        for (char c : s) l += lower(c);
        return l == ".%2e" || l == "%2e.";
    }
    if (s.size() == 6) {
        std::string l;
        for (char c : s) l += lower(c);
        return l == "%2e%2e";
    }
    return false;
}
// normalized_only demands "C:". Otherwise the old "C|" spelling is accepted too, which the Path
// state rewrites to "C:".
bool is_windows_drive_letter(std::string_view s, bool normalized_only) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The path as a list while it is being built. No segments means an empty path, while one empty
// segment means "/".
struct PathList {
    std::vector<std::string> segments;
    void shorten(const std::string& scheme) {
        // For "file", a drive letter standing alone is kept, so ".." from "/C:/" cannot climb
        // above the drive once that is all that remains.
        if (scheme == "file" && segments.size() == 1 && is_windows_drive_letter(segments[0], true)) return;
        if (!segments.empty()) segments.pop_back();
    }
};

std::string serialize_path(const PathList& p) {
    std::string out;
    for (const auto& s : p.segments) out += "/" + s;
    return out;
}

// Inverse of serialize_path. Nonempty input must start with '/', as index 0 is skipped unread. "/"
// gives one empty segment, and "/a/" gives "a" and "".
PathList split_path(const std::string& serialized) {
    PathList p;
    if (serialized.empty()) return p;
    std::size_t start = 1;
    for (std::size_t i = 1; i <= serialized.size(); ++i) {
        if (i == serialized.size() || serialized[i] == '/') {
            p.segments.push_back(serialized.substr(start, i - start));
            start = i + 1;
        }
    }
    return p;
}

// Positions of the parse_url state machine. Each names what the next byte is expected to belong
// to.
enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment
};

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

// An explicit port wins. Since parse_url drops a port equal to the default, callers needing a
// number should use this and not the port field. It is empty for schemes without a default.
std::optional<std::uint16_t> Url::effective_port() const {
    if (port) return port;
    return default_port(scheme);
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Without a host, a path such as "//x" would be read back as an authority. The "/." prefix
        // prevents that, and the parser drops the single dot again.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Returns "null" for "file", for schemes outside this list and for a URL without a host.
// Credentials and path are left out, and the port appears when it is stored, which after parsing
// means it is not the default.
std::string Url::origin() const {
    if (!host || !(scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"))
        return "null";
    std::string out = scheme + "://" + *host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

// Leaves out the fragment. An empty but present query still adds '?'.
std::string Url::path_and_query() const {
    std::string out = path;
    if (query) out += "?" + *query;
    return out;
}

// The "null" test keeps two URLs without a real origin from matching, so a "file" URL is not
// same-origin even with itself.
bool same_origin(const Url& a, const Url& b) {
    std::string oa = a.origin();
    return oa != "null" && oa == b.origin();
}

// Compares bytes exactly, so both names must already be lowercase, and domain must have no leading
// dot. The preceding character has to be '.': "a.example.com" is in "example.com", but
// "badexample.com" is not.
bool host_in_domain(const std::string& host, const std::string& domain) {
    if (host.empty() || domain.empty()) return false;
    if (host == domain) return true;
    // An address is no one's subdomain: "1.2.3.4" does not end in ".3.4" as a name.
    if (host.front() == '[' || ends_in_number(host)) return false;
    return host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

// When offsets is given, entry i holds the position in raw of byte i of the result, letting
// callers map back to the original text. For " a\tb" the result is "ab" and the offsets are 1 and
// 3. Previous contents are cleared.
std::string url_input_text(std::string_view raw, std::vector<std::size_t>* offsets) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    std::size_t begin = 0, end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    std::string input;
    input.reserve(end - begin);
    if (offsets) offsets->clear();
    for (std::size_t i = begin; i < end; ++i) {
        const char c = raw[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        input += c;
        if (offsets) offsets->push_back(i);
    }
    return input;
}

// Returns nullopt on failure. base may be null, in which case input without a scheme fails; the
// states that read base unchecked are entered only after a base was found.
std::optional<Url> parse_url(std::string_view raw, const Url* base) {
    const std::string input = url_input_text(raw);

    Url url;
    PathList path;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::size_t n = input.size();
    std::size_t p = 0;
    // Bytes are widened as unsigned so that 0xFF stays distinct from -1, the end-of-input mark.
    auto c_at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
    auto special = [&]() { return is_special_scheme(url.scheme); };
    // True when a drive letter starts here and ends at a delimiter or the end of input, so "C|/x"
    // matches but "C|x" does not.
    auto starts_with_drive = [&](std::size_t at) {
        if (at + 2 > n) return false;
        if (!is_windows_drive_letter(std::string_view(input).substr(at, 2), false)) return false;
        if (at + 2 == n) return true;
        char c = input[at + 2];
        return c == '/' || c == '\\' || c == '?' || c == '#';
    };

    // Each pass handles one byte, or the end mark. A state that does --p hands the same byte to
    // the next state. At position 0 this wraps to the largest size_t, and the ++p here brings it
    // back to 0.
    for (;; ++p) {
        int c = c_at(p);
        switch (state) {
        case State::SchemeStart:
            if (c != -1 && is_ascii_alpha(static_cast<char>(c))) {
                buffer += lower(static_cast<char>(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --p;
            }
            break;
        case State::Scheme:
            if (c != -1 && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
                buffer += lower(static_cast<char>(c));
            } else if (c == ':') {
                url.scheme = buffer;
                buffer.clear();
                if (url.scheme == "file") {
                    state = State::File;
                } else if (special() && base && base->scheme == url.scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (c_at(p + 1) == '/') {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    url.opaque_path = true;
                    state = State::OpaquePath;
                }
            } else {
                buffer.clear();
                state = State::NoScheme;
                // What looked like a scheme was not one, so start over from the first byte; the
                // increment turns this value into 0.
                p = static_cast<std::size_t>(-1);
            }
            break;
        case State::NoScheme:
            // An opaque base has no segments to resolve against, so a fragment is the one
            // reference it accepts.
            if (!base || (base->opaque_path && c != '#')) return std::nullopt;
            if (base->opaque_path && c == '#') {
                url.scheme = base->scheme;
                url.path = base->path;
                url.opaque_path = true;
                url.query = base->query;
                url.fragment = "";
                state = State::Fragment;
            } else if (base->scheme != "file") {
                state = State::Relative;
                --p;
            } else {
                state = State::File;
                --p;
            }
            break;
        case State::SpecialRelativeOrAuthority:
            if (c == '/' && c_at(p + 1) == '/') {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::Relative;
                --p;
            }
            break;
        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::Relative:
            url.scheme = base->scheme;
            if (c == '/') {
                state = State::RelativeSlash;
            } else if (special() && c == '\\') {
                state = State::RelativeSlash;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                path = split_path(base->path);
                // An empty reference stops here with the base's path and query but no fragment. A
                // leading '?' replaces the query, and '#' keeps it.
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != -1) {
                    // A new path invalidates the base's query and last segment: "c" against
                    // "/a/b?q" gives "/a/c".
                    url.query.reset();
                    path.shorten(url.scheme);
                    state = State::Path;
                    --p;
                }
            }
            break;
        case State::RelativeSlash:
            if (special() && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                state = State::Path;
                --p;
            }
            break;
        case State::SpecialAuthoritySlashes:
            if (c == '/' && c_at(p + 1) == '/') {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --p;
            }
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p;
            }
            break;
        case State::Authority:
            if (c == '@') {
                // Another '@' shows that the previous one belonged to the credentials. For "a@b@h"
                // the username becomes "a%40b" and the host is "h".
                if (at_sign_seen) buffer = "%40" + buffer;
                at_sign_seen = true;
                for (unsigned char b : buffer) {
                    // The first ':' splits user from password; later ones are encoded into the
                    // password.
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username, b, in_userinfo_set);
                }
                buffer.clear();
            } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return std::nullopt;
                // Everything since the last '@' was in fact host and port. The buffer holds
                // exactly those raw bytes, so stepping back by its size plus one lets the Host
                // state start at its first byte.
                p -= buffer.size() + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Host:
            // Inside brackets ':' separates IPv6 pieces, so it must not start a port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return std::nullopt;
                auto host = parse_host(buffer, !special());
                if (!host) return std::nullopt;
                url.host = *host;
                buffer.clear();
                state = State::Port;
            } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --p;
                if (special() && buffer.empty()) return std::nullopt;
                auto host = parse_host(buffer, !special());
                if (!host) return std::nullopt;
                url.host = *host;
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;
        case State::Port:
            if (c != -1 && is_ascii_digit(static_cast<char>(c))) {
                buffer += static_cast<char>(c);
                if (buffer.size() > 10) return std::nullopt;
            } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    unsigned long value = std::stoul(buffer);
                    if (value > 65535) return std::nullopt;
                    auto def = default_port(url.scheme);
                    if (def && *def == value) url.port.reset();
                    else url.port = static_cast<std::uint16_t>(value);
                    buffer.clear();
                }
                state = State::PathStart;
                --p;
            } else {
                return std::nullopt;
            }
            break;
        case State::File:
            url.scheme = "file";
            url.host = "";
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base && base->scheme == "file") {
                url.host = base->host;
                path = split_path(base->path);
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != -1) {
                    url.query.reset();
                    if (!starts_with_drive(p)) path.shorten(url.scheme);
                    else path.segments.clear();
                    state = State::Path;
                    --p;
                }
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base && base->scheme == "file") {
                    url.host = base->host;
                    auto bp = split_path(base->path);
                    if (!starts_with_drive(p) && !bp.segments.empty() && is_windows_drive_letter(bp.segments[0], true))
                        path.segments.push_back(bp.segments[0]);
                }
                state = State::Path;
                --p;
            }
            break;
        case State::FileHost:
            if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (is_windows_drive_letter(buffer, false)) {
                    state = State::Path;
                } else if (buffer.empty()) {
                    url.host = "";
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host) return std::nullopt;
                    url.host = (*host == "localhost") ? "" : *host;
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::PathStart:
            // A special URL enters Path even at the end of input, where an empty segment is pushed
            // and the path becomes "/". Other schemes may keep an empty path.
            if (special()) {
                state = State::Path;
                if (c != '/' && c != '\\') --p;
            } else if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != -1) {
                state = State::Path;
                if (c != '/') --p;
            }
            break;
        case State::Path:
            if (c == -1 || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                bool slash = c == '/' || (special() && c == '\\');
                if (is_double_dot(buffer)) {
                    path.shorten(url.scheme);
                    // A dot segment at the end leaves a trailing slash: "/a/b/.." becomes "/a/".
                    // If a slash follows, the next segment supplies that and nothing is added
                    // here.
                    if (!slash) path.segments.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    path.segments.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    if (url.scheme == "file" && path.segments.empty() && is_windows_drive_letter(buffer, false))
                        buffer[1] = ':';
                    path.segments.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                append_encoded(buffer, static_cast<unsigned char>(c), in_path_set);
            }
            break;
        case State::OpaquePath:
            if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != -1) {
                // Opaque text goes directly into url.path, without segments or dot handling.
                append_encoded(url.path, static_cast<unsigned char>(c), in_c0_set);
            }
            break;
        case State::Query:
            if (c == '#' || c == -1) {
                // Each transition into Query sets url.query first, as those into Fragment do for
                // url.fragment, so the dereference has a value. For special schemes an apostrophe
                // is encoded as well.
                for (unsigned char b : buffer) append_encoded(*url.query, b, special() ? in_special_query_set : in_query_set);
                buffer.clear();
                if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Fragment:
            if (c != -1) append_encoded(*url.fragment, static_cast<unsigned char>(c), in_fragment_set);
            break;
        }
        // End of input ends the loop unless the state stepped back to look again.
        if (c == -1 && p != static_cast<std::size_t>(-1) && p >= n) break;
    }
    // An opaque path is already in url.path, and joining the unused segment list would erase it.
    if (!url.opaque_path) {
        url.path = serialize_path(path);
        // A special URL always has a path of at least "/".
        if (url.path.empty() && is_special_scheme(url.scheme)) url.path = "/";
    }
    return url;
}

}  // namespace tw::shell
