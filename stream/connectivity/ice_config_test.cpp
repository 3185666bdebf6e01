// The service's ICE answer and turn: URLs read into the TURN client's configuration.
#include "connectivity/ice_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(TurnUrl, Table) {
    // An empty error with ok false marks text the parser does not take for a TURN URL and refuses
    // silently. The scheme is compared as written, so "TURN:" falls in that group, while the
    // query's key and value are trimmed and lowered first. The four bad ports fail for different
    // reasons: 0 and 65536 by range, 123456 by length, 34a8 by its letter.
    const struct {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* error;
    } cases[] = {
        {"turn:relay.example:3479?transport=udp", true, "relay.example", 3479, ""},
        {"turn:relay.example", true, "relay.example", 3478, ""},
        {"turn:relay.example:3479/", true, "relay.example", 3479, ""},
        {"  turn:10.0.0.1:5000  ", true, "10.0.0.1", 5000, ""},
        {"turn:relay.example?Transport = UDP ", true, "relay.example", 3478, ""},
        {"turn:relay.example?foo&transport=udp&x=1", true, "relay.example", 3478, ""},
        {"turn:[2001:db8::1]:3480", true, "2001:db8::1", 3480, ""},
        {"turn:[2001:db8::1]", true, "2001:db8::1", 3478, ""},
        {"turn:2001:db8::1", true, "2001:db8:", 1, ""},  // unbracketed: split at the last colon
        {"turn:relay.example?transport=TCP", false, "", 0, "TURN: unsupported transport 'tcp' (UDP only)"},
        {"turns:relay.example:5349", false, "", 0, "TURN: turns: (TLS) relays are not supported \u2014 UDP only"},
        {"stun:relay.example:3478", false, "", 0, ""},
        {"turn", false, "", 0, ""},
        {"TURN:relay.example", false, "", 0, ""},
        {"turn:relay.example:0", false, "", 0, "TURN: invalid relay port in URL"},
        {"turn:relay.example:65536", false, "", 0, "TURN: invalid relay port in URL"},
        {"turn:relay.example:123456", false, "", 0, "TURN: invalid relay port in URL"},
        {"turn:relay.example:34a8", false, "", 0, "TURN: invalid relay port in URL"},
        {"turn:[2001:db8::1", false, "", 0, "TURN: malformed IPv6 relay URL"},
        {"turn:[2001:db8::1]x3478", false, "", 0, "TURN: malformed relay URL (expected :port after ])"},
        {"turn::3478", false, "", 0, "TURN: relay URL has no host"},
        {"turn:relay example:3478", false, "", 0, "TURN: relay URL host contains whitespace"},
    };
    for (const auto& c : cases) {
        tw::TurnClient::Config config;
        // The old text shows that the parser clears the error itself, on success and on a silent
        // refusal as well.
        std::string error = "stale";
        EXPECT_EQ(tw::parse_turn_url(c.url, config, error), c.ok) << c.url;
        EXPECT_EQ(error, c.error) << c.url;
        // For a refused URL the table's host and port are mere fillers, so they are not compared.
        if (c.ok) {
            EXPECT_EQ(config.host, c.host) << c.url;
            EXPECT_EQ(config.port, c.port) << c.url;
        }
    }
}

TEST(IceServers, ShapesAndEntries) {
    // The rows cover the three accepted roots (array, object with iceServers, bare entry), then
    // which URL is picked and which reason is reported. In "later entry wins" the first entry's
    // missing username is remembered but dropped once the second succeeds. The URL parser trims
    // the blank before "turns:", yet a reason is kept only for URLs that begin with the scheme as
    // received, so the general message comes out.
    const struct {
        const char* name;
        const char* body;
        bool ok;
        const char* host;
        const char* error;
    } cases[] = {
        {"array", R"([{"urls":"turn:a.example:3478","username":"u","credential":"p"}])", true, "a.example", ""},
        {"iceServers", R"({"iceServers":[{"urls":["turn:b.example"],"username":"u","credential":"p"}]})", true,
         "b.example", ""},
        {"single object", R"({"urls":"turn:c.example","username":"u","credential":"p"})", true, "c.example", ""},
        {"stun then turn", R"([{"urls":["stun:s.example","turn:d.example?transport=udp"],"username":"u"}])", true,
         "d.example", ""},
        {"url key", R"([{"url":"turn:e.example","username":"u"}])", true, "e.example", ""},
        {"non-object entries skipped", R"([1,"x",{"urls":"turn:f.example","username":"u"}])", true, "f.example", ""},
        {"turns only", R"([{"urls":"turns:g.example","username":"u"}])", false, "",
         "TURN: turns: (TLS) relays are not supported \u2014 UDP only"},
        {"tcp only", R"([{"urls":"turn:g.example?transport=tcp","username":"u"}])", false, "",
         "TURN: unsupported transport 'tcp' (UDP only)"},
        {"no username", R"([{"urls":"turn:h.example"}])", false, "", "TURN: /api/ice TURN entry has no username"},
        {"later entry wins", R"([{"urls":"turn:h.example"},{"urls":"turn:i.example","username":"u"}])", true,
         "i.example", ""},
        {"stun only", R"([{"urls":"stun:s.example","username":"u"}])", false, "",
         "TURN: /api/ice contains no usable turn:<host>:<port>?transport=udp URL"},
        {"leading blank passed over", R"([{"urls":" turns:x","username":"u"}])", false, "",
         "TURN: /api/ice contains no usable turn:<host>:<port>?transport=udp URL"},
        {"string root", R"("turn:x")", false, "", "TURN: /api/ice JSON is neither an object nor an array"},
        {"number root", "42", false, "", "TURN: /api/ice JSON is neither an object nor an array"},
    };
    for (const auto& c : cases) {
        tw::TurnClient::Config config;
        // A marker that must survive each refused row, since the configuration is replaced on
        // success alone.
        config.host = "unchanged";
        std::string error;
        EXPECT_EQ(tw::parse_ice_servers(c.body, config, error), c.ok) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(config.host, c.ok ? c.host : "unchanged") << c.name;
    }
    tw::TurnClient::Config config;
    std::string error;
    EXPECT_FALSE(tw::parse_ice_servers("not json", config, error));
    // The JSON library's exception must come back as an error text. Only the prefix is compared,
    // because the rest is the library's own wording.
    EXPECT_EQ(error.rfind("TURN: invalid /api/ice JSON: ", 0), 0u) << error;
}

TEST(IceServers, CredentialsLifetimesAndLabels) {
    // configured_lifetime is set before parsing, lifetime is expected after it. A shorter ttl
    // wins, with a floor of 60: 600 with ttl 120 gives 120, and with ttl 30 gives 60, though
    // ttl_sec keeps 30. 100000 is first capped to 86400, which is above 600 and so leaves it. In
    // the float row 7200.9 loses its fraction, and the configured 0 lets 7200 through. A ttl of 0
    // in the table means that none was found.
    const struct {
        const char* name;
        const char* body;
        int configured_lifetime;
        const char* password;
        int ttl;
        int lifetime;
        const char* label;
    } cases[] = {
        {"credential", R"([{"urls":"turn:a","username":"u","credential":"c","password":"p"}])", 600, "c", 0, 600, ""},
        {"empty credential uses password", R"([{"urls":"turn:a","username":"u","credential":"","password":"p"}])", 600,
         "p", 0, 600, ""},
        {"ttl 300", R"([{"urls":"turn:a","username":"u","ttl":300}])", 600, "", 300, 300, ""},
        {"ttl 30 asks 60", R"([{"urls":"turn:a","username":"u","ttl":30}])", 600, "", 30, 60, ""},
        {"ttl a day keeps 600", R"([{"urls":"turn:a","username":"u","ttl":86400}])", 600, "", 86400, 600, ""},
        {"ttl clamped", R"([{"urls":"turn:a","username":"u","ttl":100000}])", 600, "", 86400, 600, ""},
        {"string ttl passed over", R"([{"urls":"turn:a","username":"u","ttl":"50","ttl_sec":120}])", 600, "", 120, 120,
         ""},
        {"float ttl", R"([{"urls":"turn:a","username":"u","ttlSec":7200.9}])", 0, "", 7200, 7200, ""},
        {"label", R"({"relay":{"name":"Frankfurt 2","location":"DE"},"iceServers":[{"urls":"turn:a","username":"u"}]})",
         600, "", 0, 600, "Frankfurt 2 / DE"},
        {"label holds location", R"({"relay":{"name":"Frankfurt DE","location":"DE"},"urls":"turn:a","username":"u"})",
         600, "", 0, 600, "Frankfurt DE"},
        {"label without name", R"({"relay":{"location":"DE"},"urls":"turn:a","username":"u"})", 600, "", 0, 600,
         " / DE"},
    };
    for (const auto& c : cases) {
        tw::TurnClient::Config config;
        config.lifetime_sec = c.configured_lifetime;
        std::string error;
        // A failed parse leaves nothing worth comparing, so the test ends here with the row's name
        // and the reason.
        ASSERT_TRUE(tw::parse_ice_servers(c.body, config, error)) << c.name << ": " << error;
        EXPECT_EQ(config.username, "u") << c.name;
        EXPECT_EQ(config.password, c.password) << c.name;
        EXPECT_EQ(config.ttl_sec, c.ttl) << c.name;
        EXPECT_EQ(config.lifetime_sec, c.lifetime) << c.name;
        EXPECT_EQ(config.label, c.label) << c.name;
        // The size must be checked with ASSERT, as urls[0] on an empty list is undefined. The list
        // holds the chosen URL as the service sent it.
        ASSERT_EQ(config.urls.size(), 1u) << c.name;
        EXPECT_EQ(config.urls[0], "turn:a") << c.name;
    }
}

TEST(IceServers, JsonHelpers) {
    // u is the largest unsigned 64-bit number, beyond what int64 holds; s is a number written as
    // text.
    const auto j = nlohmann::json::parse(R"({"a":"x","n":5,"u":18446744073709551615,"f":-2.7,"s":"7"})");
    EXPECT_EQ(tw::json_text_or_empty(j, "a"), "x");
    EXPECT_EQ(tw::json_text_or_empty(j, "n"), "");
    EXPECT_EQ(tw::json_text_or_empty(nlohmann::json::array(), "a"), "");
    // s is text, so the search goes on to n.
    EXPECT_EQ(tw::json_first_integer(j, {"s", "n"}), 5);
    EXPECT_EQ(tw::json_first_integer(j, {"u"}), INT64_MAX);
    // The fraction is cut towards zero; rounding down would give -3.
    EXPECT_EQ(tw::json_first_integer(j, {"f"}), -2);
    EXPECT_EQ(tw::json_first_integer(j, {"missing"}), 0);
    EXPECT_EQ(tw::trim_whitespace(" \t\v\f\r\nx y\n"), "x y");
    // Neither refused text below could produce 7, so its survival shows that port is left alone on
    // failure.
    std::uint16_t port = 7;
    EXPECT_FALSE(tw::parse_port_text("", port));
    EXPECT_FALSE(tw::parse_port_text("+80", port));
    EXPECT_EQ(port, 7);
    // Leading zeros are accepted within the five characters.
    EXPECT_TRUE(tw::parse_port_text("00080", port));
    EXPECT_EQ(port, 80);
}

}  // namespace
