#include <gtest/gtest.h>

#include "platform/web_app.h"

namespace tw::shell {
namespace {

AppContext granted_context() {
    AppContext ctx;
    const std::vector<Grant> grants = {
        Grant{"main", Grant::Context::Local, ""},
        Grant{"main", Grant::Context::Remote, "https://site.test/*"},
        Grant{"main", Grant::Context::Remote, "https://mirror.test:8443/*"},
    };
    ctx.permissions["app_info"] = grants;
    return ctx;
}

TEST(Admission, WindowLabelAndTheCallingPagesOriginTable) {
    const AppContext ctx = granted_context();
    struct Case {
        const char* command;
        const char* window;
        const char* url;
        bool local;
        bool admitted;
    } cases[] = {
        {"app_info", "main", "twapp://localhost/index.html", true, true},
        {"app_info", "main", "https://site.test/app", false, true},
        {"app_info", "main", "https://SITE.test:443/app/x?y#z", false, true},
        {"app_info", "main", "https://mirror.test:8443/", false, true},
        {"app_info", "main", "https://mirror.test/", false, false},
        {"app_info", "main", "http://site.test/app", false, false},
        {"app_info", "main", "https://site.test.evil.test/app", false, false},
        {"app_info", "main", "https://evil.test/site.test/", false, false},
        {"app_info", "main", "https://site.test@evil.test/", false, false},
        {"app_info", "main", "https://sub.site.test/", false, false},
        {"app_info", "main", "wss://site.test/", false, false},
        {"app_info", "main", "about:blank", false, false},
        {"app_info", "main", "not a url", false, false},
        {"app_info", "other", "https://site.test/app", false, false},
        {"app_info", "other", "twapp://localhost/index.html", true, false},
        {"App_Info", "main", "https://site.test/app", false, false},
        {"no_such", "main", "twapp://localhost/index.html", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(admit_command(ctx, c.command, c.window, c.url, c.local), c.admitted)
            << c.command << " " << c.window << " " << c.url;
}

TEST(Admission, ErrorTextsNameTheCommandWindowAndOrigin) {
    EXPECT_EQ(permission_error_text("app_info", "main", "http://127.0.0.1:8080/call.html?x"),
              "command app_info not allowed on window \"main\" for http://127.0.0.1:8080");
    EXPECT_EQ(permission_error_text("app_info", "main", "about:blank"),
              "command app_info not allowed on window \"main\" for about:");
    EXPECT_EQ(unknown_command_text("nope"), "command nope not found");
}

}  // namespace
}  // namespace tw::shell
