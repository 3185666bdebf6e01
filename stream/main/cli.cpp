/*
 * Turns the command line and session links into ConnectionParams, and answers single questions
 * about flags, option values, backend addresses and environment words. parse_cli walks the
 * arguments and hands over to parse_connection_uri at the first session link, which reads its
 * fields through query_param and url_decode. Both paths check numbers with parse_bounded_number
 * and store each field as they go, so a failure leaves the earlier fields written. Rejected text
 * is escaped before it is logged, because it comes from outside and may hold line breaks.
 */
#include "main/cli.h"

#include <spdlog/spdlog.h>

#include "common/engine_language.h"
#include "common/log_text.h"

namespace tw {
namespace {

constexpr std::string_view kLinkScheme = "tarnwhistle://";
constexpr std::string_view kSessionLink = "tarnwhistle://session";

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, so callers test for >= 0
// before using it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The names are compared exactly, in lower case. Anything else, an empty text included, gives 0,
// so an unknown codec is no error.
std::uint8_t codec_from_text(std::string_view text) {
    if (text == "h265" || text == "hevc") return 1;
    if (text == "av1") return 2;
    return 0;
}

// Any other language text, or none, leaves the engine's current language as it is.
void apply_link_language(const ConnectionParams& params) {
    if (params.lang == "ru" || params.lang == "en")
        set_engine_language(params.lang == "ru" ? kLanguageRussian : kLanguageEnglish);
}

}  // namespace

Args args_from_argv(int argc, char** argv) {
    Args args;
    // A null entry becomes an empty string rather than being dropped, so the later arguments keep
    // their positions. A null argv gives an empty list.
    for (int i = 0; i < argc && argv != nullptr; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

bool option_takes_value(std::string_view name) {
    // has_flag and option_value step by this list, and parse_cli uses it for names it does not
    // handle itself. A new option with a value must be added here, or its value would be read as
    // an option of its own.
    static constexpr std::string_view kValueOptions[] = {
        "--backend", "--session", "--lang", "--hud-transparency", "--hotkeys", "--host",  "--port",   "--token",
        "--video",   "--audio",   "--input", "--codec",           "--fps",     "--bitrate", "--width", "--height"};
    for (const auto option : kValueOptions)
        if (name == option) return true;
    return false;
}

// Option positions only: the word after an option that takes a value is that
// value, never a flag or another option, whatever it looks like.
bool has_flag(const Args& args, std::string_view name) {
    for (std::size_t i = 1; i < args.size(); i += option_takes_value(args[i]) ? 2 : 1)
        if (args[i] == name) return true;
    return false;
}

std::string option_value(const Args& args, std::string_view name) {
    // The bound i + 1 < size keeps args[i + 1] valid, so an option in last place counts as absent.
    // The first match wins, while parse_cli lets a later value replace an earlier one.
    for (std::size_t i = 1; i + 1 < args.size(); i += option_takes_value(args[i]) ? 2 : 1)
        if (args[i] == name) return args[i + 1];
    return {};
}

bool parse_backend_url(std::string_view url, std::string& host, bool& tls) {
    constexpr std::string_view kHttps = "https://";
    constexpr std::string_view kHttp = "http://";
    bool is_tls = false;
    std::string_view rest;
    if (url.starts_with(kHttps)) {
        is_tls = true;
        rest = url.substr(kHttps.size());
    } else if (url.starts_with(kHttp)) {
        rest = url.substr(kHttp.size());
    } else {
        return false;
    }
    const auto slash = rest.find('/');
    // Without a slash, find gives npos and substr takes the whole rest. A port stays part of the
    // host: "h:443/base/path" gives "h:443".
    const std::string_view h = rest.substr(0, slash);
    if (h.empty()) return false;
    host.assign(h);
    tls = is_tls;
    return true;
}

bool is_session_link_arg(std::string_view arg) { return arg.starts_with(kLinkScheme); }

bool parse_bounded_number(std::string_view text, unsigned long min, unsigned long max,
                          unsigned long& out) {
    if (text.empty()) return false;
    unsigned long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        // value is at most max before this step, since larger ones were rejected a digit earlier.
        // With max 65535 it cannot pass 655359 here, so a long digit string is refused well before
        // the type could overflow.
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Leading zeros keep the value small; anything past max is out already.
        if (value > max) return false;
    }
    if (value < min) return false;
    out = value;
    return true;
}

bool is_env_off_word(std::string_view value) {
    std::string lower(value);
    // Only ASCII letters are folded, so the result does not depend on the locale.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "0" || lower == "off" || lower == "false" || lower == "no" ||
           lower == "disabled";
}

std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must exist and be hex, otherwise the '%' is copied as it stands: "%4" stays
        // "%4". "%2B" gives 2 * 16 + 11 = 43, which is '+'.
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string query_param(std::string_view query, std::string_view key) {
    const std::string needle = std::string(key) + "=";
    std::size_t pos = 0;
    while ((pos = query.find(needle, pos)) != std::string_view::npos) {
        // The key must begin the query or follow '&'. In "agenthost=x&host=y" the match at 5
        // follows a 't' and is passed over; the one at 12 counts.
        if (pos == 0 || query[pos - 1] == '&') {
            const std::size_t start = pos + needle.size();
            const std::size_t end = query.find('&', start);
            // The value is cut at '&' before it is decoded, so an encoded "%26" stays inside the
            // value.
            return url_decode(query.substr(start, end == std::string_view::npos ? end : end - start));
        }
        ++pos;
    }
    return {};
}

bool parse_connection_uri(std::string_view uri, ConnectionParams& params) {
    if (!uri.starts_with(kSessionLink)) return false;
    // The search starts behind the fixed prefix, and text between it and '?' is ignored, so
    // "session/?host=h" works too.
    const std::size_t q = uri.find('?', kSessionLink.size());
    if (q == std::string_view::npos) {
        spdlog::warn("parse_connection_uri: no query string in URI");
        return false;
    }
    std::string_view query = uri.substr(q + 1);
    // A link handed through a shell or a desktop file may keep a closing quote or CR.
    while (!query.empty() && (query.back() == '"' || query.back() == ' ' || query.back() == '\r'))
        query.remove_suffix(1);

    // Both are overwritten even when the link lacks them, so values from earlier options cannot
    // complete a link.
    params.host = query_param(query, "host");
    params.token = query_param(query, "token");

    std::string port_text = query_param(query, "port");
    // An empty "port=" counts as absent. The order is port, control_port, then video.
    if (port_text.empty()) port_text = query_param(query, "control_port");
    if (port_text.empty()) {
        const std::string video = query_param(query, "video");
        if (!video.empty()) {
            unsigned long v = 0;
            // The upper bound leaves room for the 3 added below: 65532 + 3 = 65535, the highest
            // port.
            if (!parse_bounded_number(video, 1, 65532, v)) {
                spdlog::warn("parse_connection_uri: invalid video port '{}'", escape_log_text(video));
                return false;
            }
            // 47998 gives 48001. The sum goes back to text so that the three sources share one
            // check.
            port_text = std::to_string(v + 3);
        }
    }
    if (!port_text.empty()) {
        unsigned long port = 0;
        if (!parse_bounded_number(port_text, 1, 65535, port)) {
            spdlog::warn("parse_connection_uri: invalid port '{}'", escape_log_text(port_text));
            return false;
        }
        params.control_port = static_cast<std::uint16_t>(port);
    }

    // Without a codec in the link this stores 0, replacing a codec set by an earlier option.
    params.codec = codec_from_text(query_param(query, "codec"));

    const std::string fps = query_param(query, "fps");
    if (!fps.empty()) {
        unsigned long v = 0;
        if (!parse_bounded_number(fps, 1, 240, v)) {
            spdlog::warn("parse_connection_uri: invalid fps '{}'", escape_log_text(fps));
            return false;
        }
        params.fps = static_cast<std::uint32_t>(v);
    }
    const std::string bitrate = query_param(query, "bitrate");
    if (!bitrate.empty()) {
        unsigned long v = 0;
        if (!parse_bounded_number(bitrate, 1, 1000000, v)) {
            spdlog::warn("parse_connection_uri: invalid bitrate '{}'", escape_log_text(bitrate));
            return false;
        }
        params.bitrate_kbps = static_cast<std::uint32_t>(v);
    }
    const std::string lang = query_param(query, "lang");
    if (lang == "ru" || lang == "en") params.lang = lang;

    return !params.host.empty() && !params.token.empty();
}

bool parse_cli(const Args& args, ConnectionParams& params) {
    // Port-like options share one log text that names the option.
    auto port_option = [&](const std::string& name, const std::string& value,
                           std::uint16_t& field) {
        unsigned long v = 0;
        if (!parse_bounded_number(value, 1, 65535, v)) {
            if (name == "--port")
                spdlog::error("Invalid --port value '{}'", escape_log_text(value));
            else
                spdlog::error("Invalid {} value '{}'", name, escape_log_text(value));
            return false;
        }
        field = static_cast<std::uint16_t>(v);
        return true;
    };
    auto number_option = [&](const std::string& name, const std::string& value, unsigned long max,
                             std::uint32_t& field) {
        unsigned long v = 0;
        if (!parse_bounded_number(value, 1, max, v)) {
            spdlog::error("Invalid {} value '{}'", name, escape_log_text(value));
            return false;
        }
        field = static_cast<std::uint32_t>(v);
        return true;
    };

    std::size_t i = 1;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (is_session_link_arg(arg)) {
            const bool ok = parse_connection_uri(arg, params);
            // Only a complete link may change the language; a failed one leaves it alone.
            if (ok) apply_link_language(params);
            return ok;
        }
        // The two flags without values are handled before the test for a following argument, so
        // they also work in last place.
        if (arg == "--audio-parity") {
            params.audio_parity = true;
            ++i;
            continue;
        }
        if (arg == "--no-audio") {
            params.no_audio = true;
            ++i;
            continue;
        }
        if (i + 1 >= args.size()) break;  // an option name without a value is skipped
        const std::string& value = args[i + 1];
        // known decides the step: 2 skips the option with its value, 1 skips the single word.
        bool known = true;
        bool ok = true;
        if (arg == "--host") {
            params.host = value;
        } else if (arg == "--token") {
            params.token = value;
        } else if (arg == "--port") {
            ok = port_option(arg, value, params.control_port);
        } else if (arg == "--video") {
            ok = port_option(arg, value, params.video_port);
        } else if (arg == "--audio") {
            ok = port_option(arg, value, params.audio_port);
        } else if (arg == "--input") {
            ok = port_option(arg, value, params.input_port);
        } else if (arg == "--codec") {
            params.codec = codec_from_text(value);
        } else if (arg == "--fps") {
            ok = number_option(arg, value, 240, params.fps);
        } else if (arg == "--bitrate") {
            ok = number_option(arg, value, 1000000, params.bitrate_kbps);
        } else if (arg == "--width") {
            ok = number_option(arg, value, 16384, params.width);
        } else if (arg == "--height") {
            ok = number_option(arg, value, 16384, params.height);
        } else {
            // The value of an option read elsewhere (--session, --backend, ...)
            // is skipped with it; an unknown name is skipped alone.
            known = option_takes_value(arg);
        }
        if (!ok) return false;
        i += known ? 2 : 1;
    }
    return !params.host.empty() && !params.token.empty();
}

}  // namespace tw
