/*
 * Checks how session links are recognized, where they send the window, and what a second launch or
 * an opened-URL notification does to the shell. The early tests call the pure functions with
 * tables of inputs. The later ones run the handlers against FakeHost, which records navigations,
 * focus calls and log lines instead of showing a window. Its command-line handler calls back into
 * on_deep_link_urls, so a second launch is followed through the same path from the argument list
 * to the final focus.
 */
#include "lib/session_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tw::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A marker placed in the query of the test links, so that the log lines can be searched for it.
const char* const kToken = "secret-token-123";

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failed parse
// the test is marked as failed and goes on with an empty Url.
Url url(const std::string& text) {
    auto u = parse_url(text);
    EXPECT_TRUE(u) << text;
    return u.value_or(Url{});
}

// The false rows are near misses: one letter more or less, another letter case, a longer host that
// starts with the right word, or the right host under another scheme. Path, query, fragment and
// userinfo play no part in the decision.
TEST(SessionLink, RecognizesOnlyTheExactSchemeAndHost) {
    struct Case {
        const char* link;
        bool session;
    } cases[] = {
        {"tarnwhistle://session?host=1.2.3.4&token=x", true},
        {"tarnwhistle://session", true},
        {"TARNWHISTLE://session?x=1", true},  // the parser lower-cases the scheme
        {"tarnwhistle://session/extra/path#frag", true},
        {"tarnwhistle://SESSION?x=1", false},  // the host of this scheme keeps its case
        {"tarnwhistle://Session", false},
        {"tarnwhistle://sessions?x=1", false},
        {"tarnwhistle://sessio", false},
        {"tarnwhistle://session.evil.test", false},
        {"tarnwhistle://user@session", true},  // userinfo does not change the host
        {"tarnwhistle:session", false},        // no host at all
        {"tarnwhistlex://session", false},
        {"https://session", false},
        {"http://session/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_session_link(url(c.link)), c.session) << c.link;
}

// Two rows guard the domain comparison. One host ends with the domain's text but has no dot before
// it, the other merely begins with the domain; both fall back to the base URL. So does a host of
// the right domain over plain http, since the scheme must be https as well.
TEST(SessionLink, SessionScreenStaysOnTheServiceHostTheWindowShows) {
    const std::string base = "https://tarnwhistle.test";
    struct Case {
        std::optional<std::string> current;
        const char* target;
    } cases[] = {
        {"https://tarnwhistle.test/app/machines", "https://tarnwhistle.test/app/session?autoplay=1"},
        {"https://eu.tarnwhistle.test/ru/app", "https://eu.tarnwhistle.test/app/session?autoplay=1"},
        {"https://eu.tarnwhistle.test:8443/app", "https://eu.tarnwhistle.test/app/session?autoplay=1"},  // port dropped
        {"tw://localhost/index.html", "https://tarnwhistle.test/app/session?autoplay=1"},  // splash page
        {"http://eu.tarnwhistle.test/app", "https://tarnwhistle.test/app/session?autoplay=1"},
        {"https://eviltarnwhistle.test/app", "https://tarnwhistle.test/app/session?autoplay=1"},
        {"https://tarnwhistle.test.evil.test/", "https://tarnwhistle.test/app/session?autoplay=1"},
        {"about:blank", "https://tarnwhistle.test/app/session?autoplay=1"},
        {std::nullopt, "https://tarnwhistle.test/app/session?autoplay=1"},
    };
    for (const auto& c : cases) {
        std::optional<Url> current;
        if (c.current) current = url(*c.current);
        EXPECT_EQ(session_screen_url(current, "tarnwhistle.test", base), c.target) << c.current.value_or("(none)");
    }
}

// An empty array is a valid payload with no URLs and differs from a dropped one, written as -1.
// One bad element discards the good ones too: a link followed by the number 5 gives nothing, not
// one URL.
TEST(SessionLink, OpenedUrlPayloadsAreAllOrNothing) {
    struct Case {
        const char* payload;
        int urls;  // -1: dropped
    } cases[] = {
        {R"(["tarnwhistle://session?a=1"])", 1},
        {R"(["tarnwhistle://session?a=1","https://x.test/"])", 2},
        {R"([])", 0},
        {R"("tarnwhistle://session")", -1},
        {R"({"url":"tarnwhistle://session"})", -1},
        {R"(["tarnwhistle://session", 5])", -1},
        {R"(["not a url"])", -1},
        {R"(["/relative/path"])", -1},
        {R"([)", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        auto got = parse_opened_urls(c.payload);
        if (c.urls < 0) {
            EXPECT_FALSE(got) << c.payload;
        } else {
            // An ASSERT, since the next line reads through `got` and must not run when it is
            // empty.
            ASSERT_TRUE(got) << c.payload;
            EXPECT_EQ(static_cast<int>(got->size()), c.urls) << c.payload;
        }
    }
}

// The list must hold two entries, the program path and the link, so a flag before or after the
// link hides it. The scheme decides whether the argument is a link; the host is judged later by
// is_session_link, which is why the upper-case host passes here.
TEST(SessionLink, ArgumentListsCarryALinkOnlyAsTheSingleArgument) {
    const std::vector<std::string> schemes{"tarnwhistle"};
    struct Case {
        std::vector<std::string> args;
        bool link;
    } cases[] = {
        {{"/usr/bin/tarnwhistle-desktop", "tarnwhistle://session?a=1"}, true},
        {{"/usr/bin/tarnwhistle-desktop", "tarnwhistle://SESSION?a=1"}, true},  // a link, just no session link
        {{"/usr/bin/tarnwhistle-desktop"}, false},
        {{"/usr/bin/tarnwhistle-desktop", "tarnwhistle://session?a=1", "--extra"}, false},
        {{"/usr/bin/tarnwhistle-desktop", "--flag", "tarnwhistle://session?a=1"}, false},
        {{"/usr/bin/tarnwhistle-desktop", "https://tarnwhistle.test/app"}, false},
        {{"/usr/bin/tarnwhistle-desktop", "session"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(link_from_arguments(c.args, schemes).has_value(), c.link) << joined;
    }
}

// Records what the handling does to the shell.
class FakeHost : public SessionLinkHost {
public:
    // Navigations and focus calls share one list so that their order can be compared; log lines
    // are kept apart.
    std::vector<std::string> events;
    std::vector<std::string> logs;
    bool window = true;
    std::optional<std::string> current = "tw://localhost/index.html";

    void log(const std::string& m) override { logs.push_back(m); }
    bool has_main_window() override { return window; }
    std::optional<std::string> main_window_url() override { return current; }
    void navigate_main(const std::string& u) override { events.push_back("navigate " + u); }
    void focus_main_window() override { events.push_back("focus"); }
    // Plays the deep-link layer and calls back before it returns, so the focus of
    // on_deep_link_urls is recorded ahead of the one on_second_instance adds. The index 1 is valid
    // because link_from_arguments accepts only lists of two.
    void handle_link_arguments(const std::vector<std::string>& args) override {
        if (auto link = link_from_arguments(args, {"tarnwhistle"}))
            on_deep_link_urls(*this, nlohmann_payload(args[1]));
    }
    std::string service_domain() override { return "tarnwhistle.test"; }
    std::string app_base_url() override { return "https://tarnwhistle.test"; }

    // Adds quotes and brackets without any escaping, so it suits links that hold no quote or
    // backslash.
    static std::string nlohmann_payload(const std::string& u) { return "[\"" + u + "\"]"; }
};

// A launch with an accepted link shows "focus" twice: on_deep_link_urls focuses after its URLs,
// then on_second_instance focuses regardless of the arguments. With an extra argument no
// notification comes back, which leaves a single "focus" and no log line.
TEST(SessionLink, SecondLaunches) {
    const std::string link = std::string("tarnwhistle://session?host=10.0.0.2&token=") + kToken;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> current;
        std::vector<std::string> events;
        std::vector<std::string> logs;
    } cases[] = {
        {"no arguments: only focus", {"/opt/tw/tarnwhistle-desktop"}, "https://tarnwhistle.test/app", {"focus"}, {}},
        {"link on the splash page: site base URL",
         {"/opt/tw/tarnwhistle-desktop", link},
         "tw://localhost/index.html",
         {"navigate https://tarnwhistle.test/app/session?autoplay=1", "focus", "focus"},
         {"link tarnwhistle://session"}},
        {"link on a subdomain page: that subdomain",
         {"/opt/tw/tarnwhistle-desktop", link},
         "https://eu.tarnwhistle.test/ru/app/machines?sort=1",
         {"navigate https://eu.tarnwhistle.test/app/session?autoplay=1", "focus", "focus"},
         {"link tarnwhistle://session"}},
        {"link with an extra argument: only focus", {"/opt/tw/tarnwhistle-desktop", link, "--x"}, "https://tarnwhistle.test/app", {"focus"}, {}},
        {"host in other case: logged, only focus",
         {"/opt/tw/tarnwhistle-desktop", std::string("tarnwhistle://Session?token=") + kToken},
         "https://tarnwhistle.test/app",
         {"focus", "focus"},
         {"link tarnwhistle://Session"}},
        {"window URL unreadable: site base URL",
         {"/opt/tw/tarnwhistle-desktop", link},
         std::nullopt,
         {"navigate https://tarnwhistle.test/app/session?autoplay=1", "focus", "focus"},
         {"link tarnwhistle://session"}},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.current = c.current;
        on_second_instance(host, c.args, "/home/player");
        EXPECT_EQ(host.events, c.events) << c.name;
        EXPECT_EQ(host.logs, c.logs) << c.name;
        // Checks the token apart from the expected lines, so it still holds if someone edits the
        // table.
        for (const auto& l : host.logs) EXPECT_THAT(l, Not(HasSubstr(kToken))) << c.name;
    }
}

TEST(SessionLink, OpenedUrlNotifications) {
    FakeHost two;
    // Both URLs are logged, but only the session link navigates, and the focus comes once for the
    // whole payload. The log lines lack the path and query the links came with.
    on_deep_link_urls(two, R"(["tarnwhistle://session?token=a","https://other.test/x?q=1"])");
    EXPECT_THAT(two.logs, ElementsAre("link tarnwhistle://session", "link https://other.test"));
    EXPECT_THAT(two.events, ElementsAre("navigate https://tarnwhistle.test/app/session?autoplay=1", "focus"));

    FakeHost bad;
    // The good link ahead of the number leaves no log line either, because the payload is fully
    // parsed before the first URL is handled.
    on_deep_link_urls(bad, R"(["tarnwhistle://session?token=a", 1])");
    EXPECT_TRUE(bad.logs.empty());
    EXPECT_TRUE(bad.events.empty());

    FakeHost no_window;
    no_window.window = false;
    // Without a window the link is logged and not followed. The focus request still reaches the
    // host, which has to cope with the missing window itself.
    on_deep_link_urls(no_window, R"(["tarnwhistle://session?token=a"])");
    EXPECT_THAT(no_window.logs, ElementsAre("link tarnwhistle://session"));
    EXPECT_THAT(no_window.events, ElementsAre("focus"));

    FakeHost hostless;
    // With no host in the link, the log line ends right after the slashes.
    on_deep_link_urls(hostless, R"(["tarnwhistle:session?token=a"])");
    EXPECT_THAT(hostless.logs, ElementsAre("link tarnwhistle://"));
    EXPECT_THAT(hostless.events, ElementsAre("focus"));
}

}  // namespace
}  // namespace tw::shell
