#include "lib/app_config.h"

#include "lib/embedded_pages.h"
#include "lib/settings.h"

namespace tw::shell {

AppContext build_app_context() {
    AppContext ctx;
    ctx.product_name = "Tarnwhistle";
    ctx.version = "0.4.448";
    ctx.identifier = "com.tarnwhistle.desktop";
    ctx.description = "Tarnwhistle launcher: the site's /app screens in a native window, and the stream engine";
    ctx.csp = kContentSecurityPolicy;
    ctx.assets = embedded_pages();
    ctx.icons = embedded_icons();
    ctx.deep_link_schemes = {"tarnwhistle"};
    ctx.engine_program = "binaries/tarnwhistle-stream";

    // Window `main` on the local pages, the site and its mirror; nothing else.
    const std::vector<Grant> grants = {
        Grant{"main", Grant::Context::Local, ""},
        Grant{"main", Grant::Context::Remote, site_origin() + "/*"},
        Grant{"main", Grant::Context::Remote, fallback_mirror_origin() + "/*"},
    };
    for (const char* command : kPageCommands) ctx.permissions[command] = grants;
    // The page bridge's double-click on a drag region asks for the maximize
    // toggle under a name of its own, granted like the page's own call of it.
    for (const char* command : {platform_command::listen, platform_command::unlisten, platform_command::close,
                                platform_command::minimize, platform_command::start_dragging,
                                platform_command::toggle_maximize, platform_command::internal_toggle_maximize})
        ctx.permissions[command] = grants;
#ifdef TW_TEST_HOOKS
    // Commands only test builds know: a gate that holds a blocking-pool worker
    // until enough callers have arrived (long commands that overlap), and an
    // event sent to the window main.
    ctx.permissions["tw_test_gate"] = grants;
    ctx.permissions["tw_test_emit"] = grants;
#endif
    return ctx;
}

}  // namespace tw::shell
