/*
 * Checks the navigation rules in two layers. run_table feeds addresses straight to
 * decide_navigation and compares the action and its text, with no host involved, for different
 * site bases and mirrors. RecordingHost then stands behind allow_navigation to show which side
 * effects each decision has. The last tests cover what may reach the log: a bounded path, and an
 * address without its private parts.
 */
#include "lib/navigation_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tw::shell {
namespace {

using ::testing::ElementsAre;
using A = NavigationAction;

// Has no host, so in the tables a page is local by its scheme alone and no http or https address
// counts as local.
const LocalOrigin kLocal{"tw", ""};
const std::string kDomain = "tarnwhistle.test";
const std::string kBase = "https://tarnwhistle.test";

// One row of a table. detail is compared only for the two actions that carry text, so rows for
// Allow and Refuse leave it empty.
struct Case {
    const char* target;
    A action;
    const char* detail;  // the log line for AllowAndLog, the browser URL for OpenInBrowser
};

void run_table(const std::string& base, const std::vector<Case>& cases, const std::string& mirror = "") {
    const ServicePages service{parse_url(base), parse_url(mirror), kDomain};
    for (const auto& c : cases) {
        auto target = parse_url(c.target);
        // Guards the dereference below. A failed ASSERT leaves run_table at once, so the rows
        // after an address that does not parse are not checked.
        ASSERT_TRUE(target) << c.target;
        const auto d = decide_navigation(service, *target, is_local_page(*target, kLocal));
        EXPECT_EQ(d.action, c.action) << c.target;
        // Chosen by the expected action, not the one returned. When the two differ the text
        // usually fails as well, so the action mismatch is the one to read first.
        if (c.action == A::AllowAndLog) {
            EXPECT_EQ(d.log_line, c.detail) << c.target;
        }
        if (c.action == A::OpenInBrowser) {
            EXPECT_EQ(d.browser_url, c.detail) << c.target;
        }
    }
}

TEST(NavigationPolicy, Rules) {
    run_table(kBase, {
        // The shell's own pages and the empty page: allowed, not logged.
        {"tw://localhost/index.html", A::Allow, ""},
        {"asset://localhost/logo.svg", A::Allow, ""},
        {"about:blank", A::Allow, ""},
        // Site pages: allowed and logged with the path only.
        {"https://tarnwhistle.test/app", A::AllowAndLog, "open /app"},
        {"https://tarnwhistle.test/app/session?autoplay=1&token=abc#top", A::AllowAndLog, "open /app/session"},
        {"https://tarnwhistle.test", A::AllowAndLog, "open /"},
        {"https://TARNWHISTLE.test:443/ru/app/../app", A::AllowAndLog, "open /ru/app"},
        {"https://tarnwhistle.test/downloads", A::AllowAndLog, "open /downloads"},
        {"https://tarnwhistle.test/downloadsx/a", A::AllowAndLog, "open /downloadsx/a"},
        // Downloads go to the browser.
        {"https://tarnwhistle.test/downloads/setup.exe?v=2", A::OpenInBrowser,
         "https://tarnwhistle.test/downloads/setup.exe?v=2"},
        {"https://tarnwhistle.test/downloads/", A::OpenInBrowser, "https://tarnwhistle.test/downloads/"},
        {"https://eu.tarnwhistle.test/downloads/a.zip", A::OpenInBrowser, "https://eu.tarnwhistle.test/downloads/a.zip"},
        // Sub-domains over https belong to the service, whatever the port.
        {"https://eu.tarnwhistle.test/app", A::AllowAndLog, "open /app"},
        {"https://a.b.tarnwhistle.test/x?y=1", A::AllowAndLog, "open /x"},
        {"https://eu.tarnwhistle.test:8443/app", A::AllowAndLog, "open /app"},
        // Plain http on the service domain is not the site's origin: browser.
        {"http://tarnwhistle.test/app", A::OpenInBrowser, "http://tarnwhistle.test/app"},
        {"http://eu.tarnwhistle.test/app", A::OpenInBrowser, "http://eu.tarnwhistle.test/app"},
        // Hosts that only look like the service's.
        {"https://eviltarnwhistle.test/app", A::OpenInBrowser, "https://eviltarnwhistle.test/app"},
        {"https://tarnwhistle.test.evil.example/app", A::OpenInBrowser, "https://tarnwhistle.test.evil.example/app"},
        {"https://tarnwhistle.test@evil.example/app", A::OpenInBrowser, "https://tarnwhistle.test@evil.example/app"},
        {"https://tarnwhistle.test:x@evil.example/", A::OpenInBrowser, "https://tarnwhistle.test:x@evil.example/"},
        {"https://evil.example\\@tarnwhistle.test/", A::OpenInBrowser, "https://evil.example/@tarnwhistle.test/"},
        {"https://evil.example#@tarnwhistle.test/", A::OpenInBrowser, "https://evil.example/#@tarnwhistle.test/"},
        {"https://tarnwhistle.test./app", A::OpenInBrowser, "https://tarnwhistle.test./app"},
        {"https://eu.tarnwhistle.test./app", A::OpenInBrowser, "https://eu.tarnwhistle.test./app"},
        {"https://xn--tarnwhistle-9ib.test/app", A::OpenInBrowser, "https://xn--tarnwhistle-9ib.test/app"},
        {"https://tarnwhistlé.test/app", A::OpenInBrowser, "https://xn--tarnwhistl-k7a.test/app"},
        {"https://tarnwhistle%2etest/app", A::AllowAndLog, "open /app"},  // decodes to the site's own host
        {"https://tarnwhistle.test:8443/app", A::AllowAndLog, "open /app"},  // another port, still the domain
        // Any other web address goes to the browser.
        {"https://example.org/help?q=1", A::OpenInBrowser, "https://example.org/help?q=1"},
        {"HTTP://Example.ORG:80/a/./b", A::OpenInBrowser, "http://example.org/a/b"},
        // Everything else is refused and nothing starts.
        {"file:///etc/passwd", A::Refuse, ""},
        {"mailto:help@tarnwhistle.test", A::Refuse, ""},
        {"data:text/html,<h1>x</h1>", A::Refuse, ""},
        {"javascript:alert(1)", A::Refuse, ""},
        {"tarnwhistle://session?token=abc", A::Refuse, ""},
        {"wss://tarnwhistle.test/socket", A::Refuse, ""},
        {"ftp://tarnwhistle.test/a", A::Refuse, ""},
        {"blob:https://tarnwhistle.test/uuid", A::Refuse, ""},
    });
}

TEST(NavigationPolicy, SiteOriginIncludesItsPort) {
    // A site on a port of its own: same origin needs that port; the domain rule
    // still admits other https pages of the domain.
    run_table("https://127.0.0.1:8443", {
        {"https://127.0.0.1:8443/app", A::AllowAndLog, "open /app"},
        {"https://127.0.0.1:9443/app", A::OpenInBrowser, "https://127.0.0.1:9443/app"},
        {"https://127.0.0.1/app", A::OpenInBrowser, "https://127.0.0.1/app"},
        {"http://127.0.0.1:8443/app", A::OpenInBrowser, "http://127.0.0.1:8443/app"},
        {"https://tarnwhistle.test/app", A::AllowAndLog, "open /app"},
    });
}

// The mirror is matched by origin only, with no domain rule of its own. Port 443 is the https
// default and so the same origin, but port 8443 and the sub-domain x.mirror.example.net go to the
// browser, where the service's own domain would have admitted both. Downloads leave the window as
// they do for the site.
TEST(NavigationPolicy, FallbackMirrorPagesStayLikeTheSites) {
    run_table(kBase, {
        {"https://mirror.example.net/app?x=1", A::AllowAndLog, "open /app"},
        {"https://mirror.example.net:443/ru/app", A::AllowAndLog, "open /ru/app"},
        {"https://mirror.example.net/downloads/a.bin", A::OpenInBrowser, "https://mirror.example.net/downloads/a.bin"},
        {"http://mirror.example.net/app", A::OpenInBrowser, "http://mirror.example.net/app"},
        {"https://mirror.example.net:8443/app", A::OpenInBrowser, "https://mirror.example.net:8443/app"},
        {"https://x.mirror.example.net/app", A::OpenInBrowser, "https://x.mirror.example.net/app"},
        {"https://mirror.example.net.evil.test/app", A::OpenInBrowser, "https://mirror.example.net.evil.test/app"},
    }, "https://mirror.example.net");
    // Without a mirror setting nothing more is admitted.
    run_table(kBase, {{"https://mirror.example.net/app", A::OpenInBrowser, "https://mirror.example.net/app"}});
}

// The base gives no site, so no address can match by origin. The https page is still admitted by
// its domain, and local pages do not depend on the base at all.
TEST(NavigationPolicy, UnparsableSiteBaseLeavesTheDomainRule) {
    run_table("not a url", {
        {"https://tarnwhistle.test/app", A::AllowAndLog, "open /app"},
        {"http://tarnwhistle.test/app", A::OpenInBrowser, "http://tarnwhistle.test/app"},
        {"tw://localhost/index.html", A::Allow, ""},
    });
}

TEST(NavigationPolicy, LocalHostOverHttp) {
    // A host that is not empty switches on the rule for local pages over http and https. Without
    // it both addresses would go to the browser, since tarnwhistle.localhost is not under
    // tarnwhistle.test.
    const LocalOrigin local{"tw", "tarnwhistle.localhost"};
    for (const char* t : {"http://tarnwhistle.localhost/index.html", "https://tarnwhistle.localhost/x"}) {
        auto u = parse_url(t);
        ASSERT_TRUE(u);
        const ServicePages service{parse_url(kBase), std::nullopt, kDomain};
        EXPECT_EQ(decide_navigation(service, *u, is_local_page(*u, local)).action, A::Allow) << t;
    }
}

// Notes each side effect in a list. fail is what open_in_browser returns: unset means the browser
// started, a text means that it did not.
class RecordingHost : public NavigationHost {
public:
    std::vector<std::string> logs, opened, errors;
    std::optional<std::string> fail;
    void log(const std::string& m) override { logs.push_back(m); }
    std::optional<std::string> open_in_browser(const std::string& u) override {
        // Noted before the result is known, so opened lists failed attempts too.
        opened.push_back(u);
        return fail;
    }
    void report_error(const std::string& t) override { errors.push_back(t); }
    // Qualified because the member hides the free function; unqualified, the call would not find
    // the version with two arguments.
    bool is_local_page(const Url& u) override { return tw::shell::is_local_page(u, kLocal); }
};

// One host serves all calls, so the lists grow through the test and each check covers everything
// done up to that point.
TEST(NavigationPolicy, HookCarriesOutTheDecision) {
    RecordingHost h;
    // The parse result is dereferenced unchecked, so only addresses that parse may be passed.
    auto nav = [&](const char* t) { return allow_navigation(h, kBase, "https://mirror.example.net", kDomain, *parse_url(t)); };
    EXPECT_TRUE(nav("https://tarnwhistle.test/app?token=secret"));
    EXPECT_TRUE(nav("tw://localhost/index.html"));
    EXPECT_FALSE(nav("https://example.org/x"));
    EXPECT_FALSE(nav("file:///etc/passwd"));
    // Two navigations were allowed but only the service page is logged, and without its query, so
    // the token stays out.
    EXPECT_THAT(h.logs, ElementsAre("open /app"));
    // The file address is missing here: a refusal starts nothing.
    EXPECT_THAT(h.opened, ElementsAre("https://example.org/x"));
    EXPECT_TRUE(h.errors.empty());

    // From here on each attempt to start the browser fails.
    h.fail = "No such file or directory";
    EXPECT_FALSE(nav("https://example.org/y"));
    // The line break is part of the text because the host writes it to standard error as it is.
    EXPECT_THAT(h.errors, ElementsAre("could not open https://example.org/y in the browser: No such file or directory\n"));
    EXPECT_THAT(h.logs, ElementsAre("open /app"));  // never in shell.log
}

// Any page can make a path as long as it likes: its "open" line names the
// first 512 bytes of it.
TEST(NavigationPolicy, OpenLinesNameABoundedPath) {
    const ServicePages service{parse_url(kBase), std::nullopt, kDomain};
    // The slash and 511 letters make exactly 512 bytes, the longest path kept whole and without
    // dots.
    const std::string exact = "/" + std::string(511, 'a');
    const auto kept = decide_navigation(service, *parse_url(kBase + exact), false);
    EXPECT_EQ(kept.log_line, "open " + exact);
    const std::string longer = "/" + std::string(60000, 'b');
    const auto cut = decide_navigation(service, *parse_url(kBase + longer + "?q=1"), false);
    EXPECT_EQ(cut.action, A::AllowAndLog);
    // The path has 60001 bytes; the line keeps the slash and 511 letters, then adds "..." to show
    // the cut. The query is not part of the path and does not appear.
    EXPECT_EQ(cut.log_line, "open " + longer.substr(0, 512) + "...");
}

// Parsing has already normalized the address before it is written: "/a/../b" becomes "/b", the
// host is in lower case and the default port 443 is gone, while 8443 stays. "%0A" remains encoded,
// so it cannot break the log line in two.
TEST(NavigationPolicy, LogAddressKeepsNoQueryFragmentOrSignIn) {
    const struct {
        const char* in;
        const char* out;
    } table[] = {
        {"https://example.test/pay?card=1#x", "https://example.test/pay"},
        {"https://user:pw@Example.TEST:8443/a/../b?q", "https://example.test:8443/b"},
        {"https://example.test:443", "https://example.test/"},
        {"http://127.0.0.1:8080/%0Aline", "http://127.0.0.1:8080/%0Aline"},
        {"mailto:someone@example.test?subject=x", "mailto:"},
        {"data:text/html,secret", "data:"},
        {"about:blank", "about:"},
    };
    for (const auto& row : table) {
        auto url = parse_url(row.in);
        ASSERT_TRUE(url) << row.in;
        EXPECT_EQ(log_address(*url), row.out) << row.in;
        // The text overload parses for itself and must give the same result as the one that takes
        // a Url.
        EXPECT_EQ(log_address(std::string_view(row.in)), row.out) << row.in;
    }
    // The fixed wording replaces the whole input, so nothing of a text that cannot be taken apart
    // is repeated in the log.
    EXPECT_EQ(log_address(std::string_view("no address ?secret")), "an address that does not parse");
}

}  // namespace
}  // namespace tw::shell
