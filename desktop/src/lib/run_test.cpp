/*
 * Checks the text helpers behind the shell's start and the application context built for it. The
 * first three tests feed tables of inputs to the start path, the slash trimming and the page
 * script, and compare the whole result. The last test builds the context and walks its permission
 * map, so a page command added without its grants fails here, and so does a grant for a command
 * listed as refused.
 */
#include "lib/run.h"

#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/app_config.h"

namespace tw::shell {
namespace {

// A link counts at any place after the program path: in the row with "not a url" the first
// argument is passed over and the second still gives the session path. This is looser than
// link_from_arguments, which wants exactly one argument. An empty list has no program path to skip
// and must still give "/app".
TEST(StartPath, SessionLinkArgumentsTable) {
    struct Case {
        std::vector<std::string> args;
        const char* path;
    } cases[] = {
        {{"tarnwhistle-desktop"}, "/app"},
        {{}, "/app"},
        {{"tarnwhistle-desktop", "tarnwhistle://session?host=1.2.3.4&token=x"}, "/app/session?autoplay=1"},
        {{"tarnwhistle-desktop", "not a url", "tarnwhistle://session"}, "/app/session?autoplay=1"},
        {{"tarnwhistle-desktop", "--minimized", "-x"}, "/app"},
        {{"tarnwhistle-desktop", "https://session/"}, "/app"},
        {{"tarnwhistle-desktop", "tarnwhistle://other?x=1"}, "/app"},
        {{"tarnwhistle-desktop", "TARNWHISTLE://session"}, "/app/session?autoplay=1"},
        // The program's own path is never read as a link.
        {{"tarnwhistle://session"}, "/app"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(initial_app_path(c.args), c.path) << joined;
    }
}

TEST(SiteBaseUrl, TrailingSlashesGo) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://a.test", "https://a.test"},
        {"https://a.test/", "https://a.test"},
        {"https://a.test//", "https://a.test"},
        {"https://a.test///", "https://a.test"},
        {"", ""},
        {"/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_trailing_slashes(c.in), c.out) << c.in;
    // Holds in builds with TW_TEST_HOOKS, where site_origin() is this loopback origin.
    EXPECT_EQ(app_base_url(), "https://127.0.0.1:8443");
}

TEST(PageGlobals, ScriptQuotesItsValues) {
    struct Case {
        const char* base;
        const char* path;
        const char* script;
    } cases[] = {
        {"https://127.0.0.1:8443", "/app",
         R"(window.__TW_APP_URL__ = "https://127.0.0.1:8443"; window.__TW_APP_PATH__ = "/app";)"},
        {"https://a.test/x\"y\\z", "/app/session?autoplay=1",
         R"(window.__TW_APP_URL__ = "https://a.test/x\"y\\z"; window.__TW_APP_PATH__ = "/app/session?autoplay=1";)"},
        {"a\nb\x01</script>", "\xE2\x80\xA8",
         R"(window.__TW_APP_URL__ = "a\nb\u0001</script>"; window.__TW_APP_PATH__ = "\u2028";)"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_globals_script(c.base, c.path), c.script);
}

TEST(AppConfig, PermissionsAndIdentity) {
    const AppContext ctx = build_app_context();
    EXPECT_EQ(ctx.version, "0.4.448");
    EXPECT_EQ(ctx.identifier, "com.tarnwhistle.desktop");
    // Pins the length of the policy text, so an edit that changes its size must update this number
    // too.
    EXPECT_EQ(ctx.csp.size(), 149u);
    EXPECT_EQ(ctx.deep_link_schemes, std::vector<std::string>{"tarnwhistle"});
    ASSERT_NE(ctx.find_asset("/index.html"), nullptr);
    EXPECT_FALSE(ctx.find_asset("/index.html")->script_hashes.empty());
    std::vector<std::string> granted(std::begin(kPageCommands), std::end(kPageCommands));
    granted.insert(granted.end(), {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|close",
                                   "plugin:window|minimize", "plugin:window|start_dragging",
                                   "plugin:window|toggle_maximize", "plugin:window|internal_toggle_maximize"});
    for (const std::string& command : granted) {
        auto it = ctx.permissions.find(command);
        ASSERT_NE(it, ctx.permissions.end()) << command;
        // Stops the test before the fixed indexes 0 to 2 below are read. Their order counts: the
        // local grant first, then the site origin, then its mirror.
        ASSERT_EQ(it->second.size(), 3u) << command;
        EXPECT_EQ(it->second[0].context, Grant::Context::Local);
        EXPECT_EQ(it->second[1].url_pattern, "https://127.0.0.1:8443/*");
        EXPECT_EQ(it->second[2].url_pattern, "https://127.0.0.2:8443/*");
        for (const auto& g : it->second) EXPECT_EQ(g.window, "main");
    }
    // A command is refused by having no entry in the map at all, so a count of 0 is the whole
    // check.
    for (const char* refused : {platform_command::emit, platform_command::maximize, platform_command::set_size,
                                platform_command::set_position, platform_command::hide, platform_command::set_title,
                                platform_command::unmaximize, platform_command::show})
        EXPECT_EQ(ctx.permissions.count(refused), 0u) << refused;
}

}  // namespace
}  // namespace tw::shell
