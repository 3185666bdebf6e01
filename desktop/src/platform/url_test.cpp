/*
 * Checks parse_url and the functions built on its result against tables of addresses with their
 * expected normalized text. One parameterized suite reads single addresses, a second resolves
 * relative ones against a base, and both treat a null expected href as an address that must be
 * refused. The plain tests then cover origin comparison, domain membership and the port and path
 * derived from a parsed address. The cases share no state, so a new row can go anywhere in its
 * table.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

struct ParseCase {
    const char* input;
    const char* href;    // nullptr: must not parse
    const char* origin;
    const char* host;
};

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, ReadsAsTheBrowserDoes) {
    const ParseCase& c = GetParam();
    auto url = parse_url(c.input);
    if (!c.href) {
        // The streamed text is evaluated only when the expectation fails, which is just when url
        // holds a value, so href() is not called on an empty optional.
        EXPECT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
        // Returning here keeps the refused rows away from the comparisons below, which need a
        // parsed address and expected texts that are not null.
        return;
    }
    // An assertion leaves the test body when it fails, so the dereferences after it cannot meet an
    // empty optional.
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
    EXPECT_EQ(url->host.value_or("<none>"), c.host) << c.input;
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlParse, ::testing::Values(
    ParseCase{"https://127.0.0.1:8443/app", "https://127.0.0.1:8443/app", "https://127.0.0.1:8443", "127.0.0.1"},
    ParseCase{"HTTPS://Example.COM:443/a/../b", "https://example.com/b", "https://example.com", "example.com"},
    ParseCase{"http://localhost:80/x?y#z", "http://localhost/x?y#z", "http://localhost", "localhost"},
    ParseCase{"https:example.com", "https://example.com/", "https://example.com", "example.com"},
    ParseCase{"  https://a.test/\t", "https://a.test/", "https://a.test", "a.test"},
    ParseCase{"ht\ntps://a.te\rst/p", "https://a.test/p", "https://a.test", "a.test"},
    // Hosts written as numbers are addresses.
    ParseCase{"https://0x7f.1:8443/", "https://127.0.0.1:8443/", "https://127.0.0.1:8443", "127.0.0.1"},
    ParseCase{"https://2130706433/", "https://127.0.0.1/", "https://127.0.0.1", "127.0.0.1"},
    ParseCase{"https://0177.0.0.01/", "https://127.0.0.1/", "https://127.0.0.1", "127.0.0.1"},
    ParseCase{"https://1.2.3.256/", nullptr, nullptr, nullptr},
    ParseCase{"https://1.2.3.4.5/", nullptr, nullptr, nullptr},
    ParseCase{"https://[::1]:8443/", "https://[::1]:8443/", "https://[::1]:8443", "[::1]"},
    ParseCase{"https://[0:0:0:0:0:ffff:1.2.3.4]/", "https://[::ffff:102:304]/", "https://[::ffff:102:304]", "[::ffff:102:304]"},
    ParseCase{"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/", "https://[1:0:0:2::3]", "[1:0:0:2::3]"},
    ParseCase{"https://[1::2::3]/", nullptr, nullptr, nullptr},
    ParseCase{"https://[::1/", nullptr, nullptr, nullptr},
    // What a host is, when text around it tries to look like another one.
    ParseCase{"https://good.test@evil.test/", "https://good.test@evil.test/", "https://evil.test", "evil.test"},
    ParseCase{"https://good.test\\@evil.test/", "https://good.test/@evil.test/", "https://good.test", "good.test"},
    ParseCase{"https://u:p@a.test:8443/", "https://u:p@a.test:8443/", "https://a.test:8443", "a.test"},
    ParseCase{"https://good.test%2eevil.test/", "https://good.test.evil.test/", "https://good.test.evil.test", "good.test.evil.test"},
    ParseCase{"https://exa mple.com/", nullptr, nullptr, nullptr},
    ParseCase{"https://a%00b.test/", nullptr, nullptr, nullptr},
    ParseCase{"https://a<b.test/", nullptr, nullptr, nullptr},
    ParseCase{"https://%zz.test/", nullptr, nullptr, nullptr},
    ParseCase{"https:///", nullptr, nullptr, nullptr},
    ParseCase{"https://@a.test/", "https://a.test/", "https://a.test", "a.test"},
    ParseCase{"https://a.test@/", nullptr, nullptr, nullptr},
    ParseCase{"https://bücher.example/", "https://xn--bcher-kva.example/", "https://xn--bcher-kva.example", "xn--bcher-kva.example"},
    // Ports.
    ParseCase{"https://a.test:65535/", "https://a.test:65535/", "https://a.test:65535", "a.test"},
    ParseCase{"https://a.test:65536/", nullptr, nullptr, nullptr},
    ParseCase{"https://a.test:8x/", nullptr, nullptr, nullptr},
    ParseCase{"https://a.test:/", "https://a.test/", "https://a.test", "a.test"},
    // Paths and queries are encoded, dot segments resolved.
    ParseCase{"https://a.test/a b/%2e%2E/c?x y#f g", "https://a.test/c?x%20y#f%20g", "https://a.test", "a.test"},
    ParseCase{"https://a.test/downloads/../app", "https://a.test/app", "https://a.test", "a.test"},
    ParseCase{"https://a.test/x/./y/.", "https://a.test/x/y/", "https://a.test", "a.test"},
    // Schemes without an authority or of their own.
    ParseCase{"about:blank", "about:blank", "null", "<none>"},
    ParseCase{"mailto:a@b.test", "mailto:a@b.test", "null", "<none>"},
    ParseCase{"data:text/html,<p>", "data:text/html,<p>", "null", "<none>"},
    ParseCase{"file:///etc/passwd", "file:///etc/passwd", "null", ""},
    ParseCase{"file://localhost/tmp", "file:///tmp", "null", ""},
    ParseCase{"tarnwhistle://session?host=1.2.3.4&token=x", "tarnwhistle://session?host=1.2.3.4&token=x", "null", "session"},
    ParseCase{"tw-app://index.html/", "tw-app://index.html/", "null", "index.html"},
    ParseCase{"", nullptr, nullptr, nullptr},
    ParseCase{"no scheme here", nullptr, nullptr, nullptr},
    ParseCase{"1http://a.test/", nullptr, nullptr, nullptr}));

// The base must parse in every row, also where href is null. That row expects a refusal because
// about:blank has an opaque path, which leaves "x" no folder to be resolved in.
struct JoinCase {
    const char* base;
    const char* input;
    const char* href;
};

class UrlJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(UrlJoin, ResolvesAgainstTheBase) {
    const JoinCase& c = GetParam();
    auto base = parse_url(c.base);
    ASSERT_TRUE(base.has_value());
    // The base is passed as a pointer into the optional above, which therefore has to hold a value
    // and stay in place during the call.
    auto url = parse_url(c.input, &*base);
    if (!c.href) {
        EXPECT_FALSE(url.has_value()) << c.input;
        return;
    }
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->href(), c.href);
}

// A relative path replaces the last segment of the base path: "z?q" against /x/y gives /x/z?q, and
// "../z" climbs one folder more and gives /z. "?q" keeps the whole path, "#f" keeps the query too,
// and "//b.test/q" keeps nothing but the scheme.
INSTANTIATE_TEST_SUITE_P(Cases, UrlJoin, ::testing::Values(
    JoinCase{"https://a.test/x/y", "../z", "https://a.test/z"},
    JoinCase{"https://a.test/x/y", "z?q", "https://a.test/x/z?q"},
    JoinCase{"https://a.test/x/y", "?q", "https://a.test/x/y?q"},
    JoinCase{"https://a.test/x/y?q", "#f", "https://a.test/x/y?q#f"},
    JoinCase{"https://a.test/x/y", "//b.test/q", "https://b.test/q"},
    JoinCase{"https://a.test/x/y", "/speedtest/ping.bin", "https://a.test/speedtest/ping.bin"},
    JoinCase{"https://a.test:8443/x", "http://c.test/", "http://c.test/"},
    JoinCase{"about:blank", "x", nullptr}));

TEST(UrlOrigin, SameOriginComparesSchemeHostAndEffectivePort) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"https://127.0.0.1:8443/app", "https://127.0.0.1:8443/other?x", true},
        {"https://a.test/", "https://A.TEST:443/p", true},
        {"https://a.test/", "http://a.test/", false},
        {"https://a.test/", "https://a.test:8443/", false},
        {"https://127.0.0.1:8443/", "https://127.0.0.2:8443/", false},
        {"about:blank", "about:blank", false},
        {"file:///a", "file:///a", false},
    };
    for (const auto& c : cases) {
        auto a = parse_url(c.a), b = parse_url(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " vs " << c.b;
    }
}

TEST(UrlHost, DomainMembershipNeedsTheDotBoundary) {
    struct Case {
        const char* host;
        const char* domain;
        bool in;
    } cases[] = {
        {"localhost", "localhost", true},
        {"app.localhost", "localhost", true},
        {"a.b.localhost", "localhost", true},
        {"evillocalhost", "localhost", false},
        {"localhost.evil.test", "localhost", false},
        {"127.0.0.1", "0.0.1", false},
        {"", "localhost", false},
        {"localhost", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_in_domain(c.host, c.domain), c.in) << c.host << " in " << c.domain;
}

// The fragment stays out of path_and_query. The https address without a port stores none yet has
// 443 in effect, and the scheme of the shell's own gets neither a default port nor a "/" for its
// empty path.
TEST(UrlParts, PortAndPathAndQuery) {
    auto u = parse_url("https://a.test:8443/p/q?x=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->effective_port(), 8443);
    EXPECT_EQ(u->path, "/p/q");
    EXPECT_EQ(u->path_and_query(), "/p/q?x=1");
    auto d = parse_url("https://a.test/");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->port, std::nullopt);
    EXPECT_EQ(d->effective_port(), 443);
    auto m = parse_url("tarnwhistle://session");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->effective_port(), std::nullopt);
    EXPECT_EQ(m->path, "");
}

}  // namespace
}  // namespace tw::shell
