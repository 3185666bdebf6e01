#pragma once
// URLs read the way a browser reads them (the WHATWG URL rules), so that what the
// shell compares (origins, hosts, schemes, paths) is what the web view itself sees:
// "HTTPS://Example.COM:443/a/../b" and "https://example.com/b" are one page, and
// "https://example.com.evil.test" is not on example.com.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::shell {

struct Url {
    std::string scheme;                // lower case, without ':'
    std::string username;              // percent-encoded
    std::string password;              // percent-encoded
    std::optional<std::string> host;   // serialized: lower-case domain, dotted IPv4 or "[v6]"; "" allowed for file
    std::optional<std::uint16_t> port; // none when absent or the scheme's default
    std::string path;                  // serialized ("/a/b"; opaque text for "mailto:x")
    bool opaque_path = false;          // "mailto:x", "about:blank", "data:..."
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    // http, https, ws, wss, ftp, file.
    bool special() const;
    // The port in effect: the explicit one, else the scheme's default; none for a
    // scheme without a default.
    std::optional<std::uint16_t> effective_port() const;
    // The whole URL in its normalized text form.
    std::string href() const;
    // "scheme://host[:port]" for http(s), ws(s) and ftp; "null" for every other
    // URL (an opaque origin never equals another).
    std::string origin() const;
    // Path and query as a request line carries them ("/a?b").
    std::string path_and_query() const;
};

// Parses `input` as an absolute URL, or relative to `base` when given. Nothing
// when it does not parse.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The text that parse_url reads of `raw`: without the C0 controls and spaces at
// either end, and without tabs and line breaks anywhere (" tarn\twhistle:x" reads
// as "tarnwhistle:x"). `offsets`, when given, gets each read byte's offset in `raw`.
std::string url_input_text(std::string_view raw, std::vector<std::size_t>* offsets = nullptr);

// Same tuple origin (scheme, host, effective port); opaque origins are never the same.
bool same_origin(const Url& a, const Url& b);

// True when `host` equals `domain` or ends with "." + `domain` (both as parsed
// hosts, so case and trailing forms are already normalized). An IP address host
// belongs to no domain but itself.
bool host_in_domain(const std::string& host, const std::string& domain);

}  // namespace tw::shell
