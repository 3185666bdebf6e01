/*
 * Checks the parsers mostly with tables: a row holds the input, the expected result and, where it
 * matters, the exact log text. LogCapture swaps the process-wide default logger for the length of
 * a scope, so a row sees only its own output. ConnectionParams is created anew for each row,
 * because the parsers leave fields they do not set alone. Argument lists are built by
 * with_program, since element 0 is never read as an option.
 */
#include "main/cli.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>

#include "common/engine_language.h"

namespace tw {
namespace {

// Captures what the parsers log through the default logger.
class LogCapture {
public:
    // The pattern leaves out time and logger name, so a captured line reads like "error Invalid
    // --port value '0'" plus a line break and can be compared exactly.
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%l %v");
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    }
    // Puts the earlier logger back before the members go. Without this the default logger would
    // keep writing to a stream that no longer exists.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

// The walks start at index 1. Without a program name in front, the first option of a test would be
// skipped.
Args with_program(std::initializer_list<std::string> rest) {
    Args a{"tarnwhistle-stream"};
    a.insert(a.end(), rest);
    return a;
}

// Other tests rely on these defaults: 48001 as the port and 60 as the frame rate show there that a
// field was not touched.
TEST(Cli, DefaultsOfConnectionParams) {
    ConnectionParams p;
    EXPECT_EQ(p.control_port, 48001);
    EXPECT_EQ(p.video_port, 0);
    EXPECT_EQ(p.fps, 60u);
    EXPECT_EQ(p.bitrate_kbps, 30000u);
    EXPECT_EQ(p.width, 1920u);
    EXPECT_EQ(p.height, 1080u);
    EXPECT_TRUE(p.tls);
    EXPECT_EQ(p.candidate_nat.kind, 0);
    EXPECT_EQ(p.candidate_nat.delta, 1);
    EXPECT_EQ(p.flags, 0u);
}

struct NumberCase {
    std::string option;
    std::string value;
    bool ok;
    std::uint32_t expect;  // when ok
    std::string log;       // error line when not ok
};

// Maps an option to the field it fills, widened to 32 bits so that ports and other numbers share
// one expected column. An unlisted name fails the test instead of passing as 0.
std::uint32_t field_of(const ConnectionParams& p, const std::string& option) {
    if (option == "--port") return p.control_port;
    if (option == "--video") return p.video_port;
    if (option == "--audio") return p.audio_port;
    if (option == "--input") return p.input_port;
    if (option == "--fps") return p.fps;
    if (option == "--bitrate") return p.bitrate_kbps;
    if (option == "--width") return p.width;
    if (option == "--height") return p.height;
    ADD_FAILURE() << "no field for " << option;
    return 0;
}

// Takes values at and just past several limits, plus signs, spaces, letters and an empty text,
// which the digits-only rule refuses. "060" passes as 60, because leading zeros do not change the
// value. The 23-digit bitrate shows that a long number is refused and does not wrap into the
// range.
TEST(Cli, NumberOptionsAndTheirBounds) {
    const std::vector<NumberCase> cases = {
        {"--port", "1", true, 1, ""},
        {"--port", "65535", true, 65535, ""},
        {"--port", "0", false, 0, "error Invalid --port value '0'"},
        {"--port", "65536", false, 0, "error Invalid --port value '65536'"},
        {"--video", "47998", true, 47998, ""},
        {"--video", "x1", false, 0, "error Invalid --video value 'x1'"},
        {"--audio", "65536", false, 0, "error Invalid --audio value '65536'"},
        {"--input", "", false, 0, "error Invalid --input value ''"},
        {"--fps", "1", true, 1, ""},
        {"--fps", "240", true, 240, ""},
        {"--fps", "060", true, 60, ""},
        {"--fps", "0", false, 0, "error Invalid --fps value '0'"},
        {"--fps", "241", false, 0, "error Invalid --fps value '241'"},
        {"--fps", "-1", false, 0, "error Invalid --fps value '-1'"},
        {"--fps", "60a", false, 0, "error Invalid --fps value '60a'"},
        {"--fps", "+60", false, 0, "error Invalid --fps value '+60'"},
        {"--fps", " 60", false, 0, "error Invalid --fps value ' 60'"},
        {"--bitrate", "1000000", true, 1000000, ""},
        {"--bitrate", "1000001", false, 0, "error Invalid --bitrate value '1000001'"},
        {"--bitrate", "99999999999999999999999", false, 0,
         "error Invalid --bitrate value '99999999999999999999999'"},
        {"--width", "16384", true, 16384, ""},
        {"--width", "16385", false, 0, "error Invalid --width value '16385'"},
        {"--height", "1", true, 1, ""},
        {"--height", "0", false, 0, "error Invalid --height value '0'"},
        {"--height", "7\n@tw x", false, 0, "error Invalid --height value '7\\n@tw x'"},
    };
    // SCOPED_TRACE names the row in a failure message, which the loop alone would not show.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option + " " + c.value);
        // A new capture per row, so a message from one row cannot satisfy the next.
        LogCapture log;
        ConnectionParams p;
        // Host and token come first and are valid, so the result depends on the number alone.
        const bool result =
            parse_cli(with_program({"--host", "h", "--token", "t", c.option, c.value}), p);
        EXPECT_EQ(result, c.ok);
        if (c.ok) {
            EXPECT_EQ(field_of(p, c.option), c.expect);
            // A good value must log nothing at all.
            EXPECT_EQ(log.text(), "");
        } else {
            // The whole log is compared, so a second message would fail the row as well.
            EXPECT_EQ(log.text(), c.log + "\n");
            // Values stored before the failure stay stored.
            EXPECT_EQ(p.host, "h");
            EXPECT_EQ(p.token, "t");
        }
    }
}

TEST(Cli, InvalidNumberStopsTheWalkAtOnce) {
    LogCapture log;
    ConnectionParams p;
    EXPECT_FALSE(parse_cli(with_program({"--fps", "0", "--host", "h", "--token", "t"}), p));
    // Empty, because the walk ended at the bad frame rate before it reached --host.
    EXPECT_EQ(p.host, "");
}

// The names are case-sensitive: "HEVC" and "AV1" fall to 0 just like an unknown or empty name.
TEST(Cli, CodecNames) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"hevc", 1}, {"h265", 1}, {"av1", 2}, {"HEVC", 0}, {"h264", 0}, {"", 0}, {"AV1", 0}};
    for (const auto& [text, codec] : cases) {
        SCOPED_TRACE(text);
        ConnectionParams p;
        // Starts at 2, so a result of 0 proves that the option wrote the field and did not merely
        // leave a default.
        p.codec = 2;
        // The result is ignored: without host and token it is false, but the codec is stored
        // anyway.
        parse_cli(with_program({"--codec", text}), p);
        EXPECT_EQ(p.codec, codec);
    }
}

// One argument list with the result and the three fields it must leave behind, checked for failing
// lists too.
struct GrammarCase {
    std::string name;
    Args args;
    bool ok;
    std::string host;
    std::string token;
    std::uint16_t port;
};

// Fixes how far each word moves the walk. In "--backend --host --host a" the first --host is the
// value of --backend and the second takes "a". "--bogus" is unknown and skipped alone, so the
// --host after it still counts. An option in last place has no value and ends the walk without an
// error.
TEST(Cli, OptionGrammar) {
    const std::vector<GrammarCase> cases = {
        {"host and token", with_program({"--host", "a", "--token", "b"}), true, "a", "b", 48001},
        {"no token", with_program({"--host", "a"}), false, "a", "", 48001},
        {"host last is skipped", with_program({"--token", "b", "--host"}), false, "", "b", 48001},
        {"unknown name skipped alone",
         with_program({"--bogus", "--host", "a", "--token", "b"}), true, "a", "b", 48001},
        {"--session value looked at alone",
         with_program({"--session", "s1", "--host", "a", "--token", "b"}), true, "a", "b", 48001},
        {"--session skipped with its value",
         with_program({"--session", "--host", "--token", "b"}), false, "", "b", 48001},
        {"--backend skipped with its value",
         with_program({"--backend", "--host", "--host", "a", "--token", "b"}), true, "a", "b", 48001},
        {"value that looks like an option is taken",
         with_program({"--host", "--token", "--token", "x"}), true, "--token", "x", 48001},
        {"later value replaces", with_program({"--host", "a", "--host", "c", "--token", "b"}), true,
         "c", "b", 48001},
        {"options are case-sensitive", with_program({"--HOST", "a", "--token", "b"}), false, "",
         "b", 48001},
        {"port", with_program({"--host", "a", "--token", "b", "--port", "5000"}), true, "a", "b",
         5000},
        {"empty host value", with_program({"--host", "", "--token", "b"}), false, "", "b", 48001},
        {"only program", with_program({}), false, "", "", 48001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ConnectionParams p;
        EXPECT_EQ(parse_cli(c.args, p), c.ok);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.token, c.token);
        EXPECT_EQ(p.control_port, c.port);
    }
}

// One flag stands first and the other last: the first must not swallow --host, and the last must
// work with nothing after it.
TEST(Cli, FlagsWithoutValues) {
    ConnectionParams p;
    EXPECT_TRUE(parse_cli(with_program({"--audio-parity", "--host", "a", "--token", "b", "--no-audio"}), p));
    EXPECT_TRUE(p.audio_parity);
    EXPECT_TRUE(p.no_audio);

    ConnectionParams q;
    // Without the flags both fields keep their default of false; the missing token makes the call
    // itself fail, which does not matter here.
    parse_cli(with_program({"--host", "a"}), q);
    EXPECT_FALSE(q.audio_parity);
    EXPECT_FALSE(q.no_audio);
}

TEST(Cli, SessionLinkEndsTheWalk) {
    // Set to the other language first, so the switch to English below can be seen.
    set_engine_language(kLanguageRussian);
    ConnectionParams p;
    // The options after the link would show if they were read: --fps 0 would fail the call and
    // --port 1 would change the port.
    EXPECT_TRUE(parse_cli(with_program({"--fps", "30",
                                        "tarnwhistle://session?host=h&token=t&lang=en",
                                        "--fps", "0", "--port", "1"}),
                          p));
    // The option before the link keeps its effect, because the link names no fps.
    EXPECT_EQ(p.fps, 30u);
    EXPECT_EQ(p.host, "h");
    EXPECT_EQ(p.control_port, 48001);
    EXPECT_EQ(engine_language(), kLanguageEnglish);

    // The language is English from the step above, so Russian here proves a second switch.
    ConnectionParams q;
    EXPECT_TRUE(parse_cli(with_program({"tarnwhistle://session?host=h&token=t&lang=ru"}), q));
    EXPECT_EQ(engine_language(), kLanguageRussian);

    // A failed link leaves the language alone.
    set_engine_language(kLanguageRussian);
    ConnectionParams r;
    // The token is missing, so the link fails although its lang is valid.
    EXPECT_FALSE(parse_cli(with_program({"tarnwhistle://session?host=h&lang=en"}), r));
    EXPECT_EQ(engine_language(), kLanguageRussian);
}

TEST(Cli, HasFlagAndOptionValue) {
    // --lang stands last on purpose, to test an option with no value after it.
    const Args a = with_program({"--stream", "--backend", "https://x", "--lang"});
    EXPECT_TRUE(has_flag(a, "--stream"));
    // The whole word must match; a prefix of a flag is not that flag.
    EXPECT_FALSE(has_flag(a, "--strea"));
    EXPECT_FALSE(has_flag(Args{"--stream"}, "--stream"));  // the program name is not an argument
    EXPECT_EQ(option_value(a, "--backend"), "https://x");
    EXPECT_EQ(option_value(a, "--lang"), "");  // last argument has no value
    EXPECT_EQ(option_value(a, "--session"), "");
    const Args b = with_program({"--lang", "en", "--lang", "ru"});
    // The first of two equal options wins here, unlike in parse_cli, where the later value
    // replaces the earlier.
    EXPECT_EQ(option_value(b, "--lang"), "en");

    // The word after an option that takes a value is that value, never a flag
    // or another option.
    const Args c = with_program({"--stream", "--host", "--probe", "--session", "--version", "--backend",
                                 "--probe-relays", "--lang", "--backend", "--no-grab"});
    for (const char* flag : {"--probe", "--version", "--probe-relays"}) {
        SCOPED_TRACE(flag);
        EXPECT_FALSE(has_flag(c, flag));
    }
    EXPECT_TRUE(has_flag(c, "--stream"));
    EXPECT_TRUE(has_flag(c, "--no-grab"));
    EXPECT_EQ(option_value(c, "--session"), "--version");
    EXPECT_EQ(option_value(c, "--backend"), "--probe-relays");
    EXPECT_EQ(option_value(c, "--lang"), "--backend");
    const Args d = with_program({"--session", "--lang", "ru"});
    // --session takes "--lang" as its value, so the walk goes on at "ru" and never sees --lang as
    // an option.
    EXPECT_EQ(option_value(d, "--lang"), "");
}

// Only the scheme is tested, so any text may follow it, or none. Case and a leading space count.
TEST(Cli, SessionLinkArg) {
    EXPECT_TRUE(is_session_link_arg("tarnwhistle://"));
    EXPECT_TRUE(is_session_link_arg("tarnwhistle://anything"));
    EXPECT_FALSE(is_session_link_arg("tarnwhistle:/"));
    EXPECT_FALSE(is_session_link_arg("TARNWHISTLE://session"));
    EXPECT_FALSE(is_session_link_arg(" tarnwhistle://session"));
}

TEST(Cli, EnvironmentOffWords) {
    for (const char* off : {"0", "off", "OFF", "Off", "false", "FALSE", "no", "No", "disabled",
                            "DISABLED"}) {
        EXPECT_TRUE(is_env_off_word(off)) << off;
    }
    // Near misses stay on: spaces are not trimmed, "00" is not "0", and an empty value does not
    // switch anything off.
    for (const char* on : {"", "1", "on", "true", "yes", "enabled", " off", "off ", "00", "nope",
                           "disable"}) {
        EXPECT_FALSE(is_env_off_word(on)) << on;
    }
}

// For a refused url the host and tls columns are not compared as results.
struct BackendCase {
    std::string url;
    bool ok;
    std::string host;
    bool tls;
};

TEST(Cli, BackendUrl) {
    const std::vector<BackendCase> cases = {
        {"https://api.example.net", true, "api.example.net", true},
        {"http://127.0.0.1:8080", true, "127.0.0.1:8080", false},
        {"https://h:443/base/path", true, "h:443", true},
        {"http://h/", true, "h", false},
        {"https://", false, "", true},
        {"https:///path", false, "", true},
        {"HTTPS://h", false, "", true},
        {"ftp://h", false, "", true},
        {"h", false, "", true},
        {"", false, "", true},
        {" https://h", false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A marker that must survive a refused url.
        std::string host = "unchanged";
        // Starts as the opposite of the expected value, so a match proves that the function wrote
        // it.
        bool tls = !c.tls;
        EXPECT_EQ(parse_backend_url(c.url, host, tls), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(tls, c.tls);
        } else {
            EXPECT_EQ(host, "unchanged");
        }
    }
}

TEST(Cli, UrlDecode) {
    // '+' and "%2B" must stay distinct: the first becomes a space, the second a plus sign.
    EXPECT_EQ(url_decode("a%2Bb+c"), "a+b c");
    EXPECT_EQ(url_decode("%2b%2F"), "+/");
    // With fewer than two characters after it, the '%' is plain text.
    EXPECT_EQ(url_decode("100%"), "100%");
    EXPECT_EQ(url_decode("%4"), "%4");
    EXPECT_EQ(url_decode("%zz%41"), "%zzA");
    // The first '%' is followed by another '%', which is no hex digit, so it is copied alone. The
    // scan then reads "%41" as 4 * 16 + 1 = 65, an 'A'.
    EXPECT_EQ(url_decode("%%41"), "%A");
    // The length is given because a plain literal would end at the zero byte; the decoder keeps
    // that byte.
    EXPECT_EQ(url_decode("%00x"), std::string("\0x", 2));
}

TEST(Cli, QueryParam) {
    EXPECT_EQ(query_param("host=a&token=b", "host"), "a");
    EXPECT_EQ(query_param("host=a&token=b", "token"), "b");
    // The key also occurs at the end of "agenthost", which must not count.
    EXPECT_EQ(query_param("agenthost=x&host=y", "host"), "y");
    EXPECT_EQ(query_param("xhost=1", "host"), "");
    EXPECT_EQ(query_param("host=&host=b", "host"), "");  // first whole occurrence wins
    EXPECT_EQ(query_param("host=a&host=b", "host"), "a");
    EXPECT_EQ(query_param("host", "host"), "");
    // The empty part between the two '&' does no harm, and the value comes back decoded.
    EXPECT_EQ(query_param("a=1&&host=z%20z", "host"), "z z");
}

// Host, token and port are compared for failing links too, since the parser stores them step by
// step.
struct LinkCase {
    std::string name;
    std::string link;
    bool ok;
    std::string host;
    std::string token;
    std::uint16_t port;
    std::string log;  // exact log output ("" for none)
};

// Host and token are stored before the numbers are checked, so rows with a bad number still expect
// "h" and "t" while the port stays 48001. A link that lacks host or token fails silently, as does
// one with another prefix; a bad number or a missing query logs one line. In the row with the
// trailing quote, the quote, CR, space and quote are removed from the end one by one, which leaves
// 6000.
TEST(Cli, ConnectionUri) {
    const std::vector<LinkCase> cases = {
        {"plain", "tarnwhistle://session?host=1.2.3.4&token=abc&port=5000", true, "1.2.3.4", "abc",
         5000, ""},
        {"video gives control + 3", "tarnwhistle://session?host=h&token=t&video=47998", true, "h",
         "t", 48001, ""},
        {"empty port, control_port", "tarnwhistle://session?host=h&token=t&port=&control_port=5000",
         true, "h", "t", 5000, ""},
        {"port beats video", "tarnwhistle://session?host=h&token=t&port=7000&video=10", true, "h",
         "t", 7000, ""},
        {"port zero", "tarnwhistle://session?host=h&token=t&port=0", false, "h", "t", 48001,
         "warning parse_connection_uri: invalid port '0'\n"},
        {"port too big", "tarnwhistle://session?host=h&token=t&port=65536", false, "h", "t", 48001,
         "warning parse_connection_uri: invalid port '65536'\n"},
        {"port not a number", "tarnwhistle://session?host=h&token=t&control_port=5x", false, "h",
         "t", 48001, "warning parse_connection_uri: invalid port '5x'\n"},
        {"video too big", "tarnwhistle://session?host=h&token=t&video=65533", false, "h", "t",
         48001, "warning parse_connection_uri: invalid video port '65533'\n"},
        {"video highest", "tarnwhistle://session?host=h&token=t&video=65532", true, "h", "t",
         65535, ""},
        {"video negative", "tarnwhistle://session?host=h&token=t&video=-1", false, "h", "t", 48001,
         "warning parse_connection_uri: invalid video port '-1'\n"},
        {"slash before query", "tarnwhistle://session/?host=h&token=t", true, "h", "t", 48001, ""},
        {"decoding", "tarnwhistle://session?host=h&token=a%2Bb+c", true, "h", "a+b c", 48001, ""},
        {"trailing quote and CR", "tarnwhistle://session?host=h&token=t&port=6000\" \r\"", true, "h",
         "t", 6000, ""},
        {"key inside another key", "tarnwhistle://session?agenthost=x&host=real&token=t", true,
         "real", "t", 48001, ""},
        {"missing token", "tarnwhistle://session?host=h", false, "h", "", 48001, ""},
        {"missing host", "tarnwhistle://session?token=t", false, "", "t", 48001, ""},
        {"no query", "tarnwhistle://session", false, "", "", 48001,
         "warning parse_connection_uri: no query string in URI\n"},
        {"wrong path", "tarnwhistle://sessiox?host=h&token=t", false, "", "", 48001, ""},
        {"other scheme", "https://session?host=h&token=t", false, "", "", 48001, ""},
        {"short", "tarnwhistle://sess", false, "", "", 48001, ""},
        {"question mark inside scheme part", "tarnwhistle://session", false, "", "", 48001,
         "warning parse_connection_uri: no query string in URI\n"},
        {"bad fps", "tarnwhistle://session?host=h&token=t&fps=241", false, "h", "t", 48001,
         "warning parse_connection_uri: invalid fps '241'\n"},
        {"bad bitrate", "tarnwhistle://session?host=h&token=t&bitrate=0", false, "h", "t", 48001,
         "warning parse_connection_uri: invalid bitrate '0'\n"},
        {"escaped log value", "tarnwhistle://session?host=h&token=t&fps=%0A%40tw", false, "h", "t",
         48001, "warning parse_connection_uri: invalid fps '\\n@tw'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so its destructor restores the logger before the next row.
        LogCapture log;
        ConnectionParams p;
        EXPECT_EQ(parse_connection_uri(c.link, p), c.ok);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.token, c.token);
        EXPECT_EQ(p.control_port, c.port);
        EXPECT_EQ(log.text(), c.log);
    }
}

TEST(Cli, ConnectionUriOtherFields) {
    ConnectionParams p;
    // ASSERT stops the test here on failure, since the fields below mean nothing after a refused
    // link.
    ASSERT_TRUE(parse_connection_uri(
        "tarnwhistle://session?host=h&token=t&codec=hevc&fps=144&bitrate=50000&lang=en", p));
    EXPECT_EQ(p.codec, 1);
    EXPECT_EQ(p.fps, 144u);
    EXPECT_EQ(p.bitrate_kbps, 50000u);
    EXPECT_EQ(p.lang, "en");

    ConnectionParams q;
    // A nonzero start shows that a link without a codec resets the field, whereas fps below keeps
    // its default.
    q.codec = 1;
    ASSERT_TRUE(parse_connection_uri("tarnwhistle://session?host=h&token=t&lang=de", q));
    EXPECT_EQ(q.codec, 0);  // absent codec is H.264
    // "de" is not supported and is dropped without failing the link.
    EXPECT_EQ(q.lang, "");
    EXPECT_EQ(q.fps, 60u);

    // host and token replace earlier values even when empty.
    ConnectionParams r;
    r.host = "old";
    r.token = "old";
    // The query has neither key, so both old values are cleared and the link fails.
    EXPECT_FALSE(parse_connection_uri("tarnwhistle://session?x=1", r));
    EXPECT_EQ(r.host, "");
    EXPECT_EQ(r.token, "");

    ConnectionParams s;
    EXPECT_TRUE(parse_connection_uri("tarnwhistle://session?host=h&token=t&codec=av1", s));
    EXPECT_EQ(s.codec, 2);
}

}  // namespace
}  // namespace tw
