#pragma once
// The engine's command line, environment words and session links
// ("tarnwhistle://session?..."). Parsing never throws: a failure is a false
// result plus, where it matters, one log line.
#include <string>
#include <string_view>
#include <vector>

#include "session/connection_params.h"

namespace tw {

// The argument vector as given to the program; element 0 is the program name.
using Args = std::vector<std::string>;

Args args_from_argv(int argc, char** argv);

// The options that take the next argument as their value ("--host", "--session", ...).
bool option_takes_value(std::string_view name);

// True when an argument from the second on equals `name` exactly. Only option
// positions count: the argument after an option that takes a value is that
// value and is never looked at as a flag.
bool has_flag(const Args& args, std::string_view name);

// The argument after the first option position (from the second argument to
// the second-last) equal to `name`; empty when there is none.
std::string option_value(const Args& args, std::string_view name);

// "https://host[:port][/path]" (tls true) or "http://..." (tls false), prefixes
// case-sensitive; host is the text up to the first '/'. True only for a
// non-empty host. `host` and `tls` are written only on success.
bool parse_backend_url(std::string_view url, std::string& host, bool& tls);

// At least 14 bytes, the first 14 being "tarnwhistle://".
bool is_session_link_arg(std::string_view arg);

// Walks the arguments from the second; an option that takes a value takes the
// next argument, whatever it looks like; a session link ends the walk and gives
// the result. True when host and token are non-empty at the end. Values stored
// before a failure stay stored.
bool parse_cli(const Args& args, ConnectionParams& params);

// "tarnwhistle://session...?query"; true when host and token are non-empty.
bool parse_connection_uri(std::string_view uri, ConnectionParams& params);

// "%XX" (two hex digits) becomes that byte, '+' a space; anything else is copied.
std::string url_decode(std::string_view text);

// The decoded value of "key=" at the start of the query or after '&'; empty when absent.
std::string query_param(std::string_view query, std::string_view key);

// "0", "off", "false", "no" or "disabled", letters compared case-insensitively:
// the words that switch an environment feature (such as TW_CLIENT_CURSOR) off.
bool is_env_off_word(std::string_view value);


// The whole text is a decimal number (digits only) within [min, max].
bool parse_bounded_number(std::string_view text, unsigned long min, unsigned long max,
                          unsigned long& out);

}  // namespace tw
