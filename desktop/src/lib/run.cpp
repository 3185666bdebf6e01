/*
 * Starts the shell and returns its exit code. run() registers plugins, shared state and callbacks
 * on the builder, builds the context on a separate thread, and hands both to builder.run(). The
 * setup callback then fills the command bodies before app_setup() creates the window, whose page
 * gets the site's base address and start path through an init script. The command bodies are
 * shared between the command handler and setup, so the handler can be installed before they exist.
 */
#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/engine_commands.h"
#include "lib/app_config.h"
#include "lib/command_dispatcher.h"
#include "lib/link_hooks.h"
#include "lib/session_link.h"
#include "lib/settings.h"
#include "lib/shell_log.h"
#include "platform/deep_link.h"
#include "platform/deep_link_plugin.h"
#include "platform/single_instance_plugin.h"
#include "platform/url.h"
#include "relays/probe_relays.h"
#include "updater/updater.h"

namespace tw::shell {
namespace {

constexpr std::size_t kContextThreadStack = 8388608;  // the context is built on a thread with this stack

// The services put their command bodies into the slots here, once the
// application exists (they keep the handle and their state in the closures).
void fill_command_bodies(App& app, CommandBodies& bodies) {
    // Takes the Engine that run() put under management, so that has to happen before setup runs.
    register_engine_commands(bodies, app, app.state<Engine>(), {app_base_url(), service_domain()});
    register_relay_commands(bodies);

    UpdaterSettings updater;
    updater.site_origin = trim_trailing_slashes(site_origin());
    updater.fallback_mirror_origin = trim_trailing_slashes(fallback_mirror_origin());
#ifdef TW_TEST_HOOKS
    // The loopback test site's certificate, trusted for downloads as the web view trusts it.
    if (const char* cert = std::getenv("TW_TEST_CERT"); cert && *cert) updater.download.ca_file = cert;
#endif
    // Closing the shell ends a running update's download at once.
    auto running_updater = register_update_commands(bodies, app, std::move(updater));
    // The closure holds its own reference to the updater, which keeps it alive until shutdown can
    // cancel it.
    app.on_shutdown([running_updater] { running_updater->cancel(); });
}

// Lives on the stack of run(): the context thread writes it, and run() reads it only after the
// join, so it needs no lock.
struct ContextJob {
    AppContext context;
    bool ok = false;
};

// No exception may leave a thread's start function, as that would terminate the process. Any
// failure becomes ok = false, which run() turns into an exit code.
void* build_context_thread(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    try {
        job->context = build_app_context();
        job->ok = true;
    } catch (...) {
        job->ok = false;
    }
    return nullptr;
}

}  // namespace

std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Without a slash at the end, since the start paths bring their own: base + "/app" has exactly one
// between them.
std::string app_base_url() { return trim_trailing_slashes(site_origin()); }

// The search starts at 1 because args[0] is the program itself. Arguments that do not parse as a
// URL are skipped, and one session link anywhere among the rest is enough to choose its screen.
std::string initial_app_path(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto url = parse_url(args[i]);
        if (!url) continue;
        if (is_session_link(*url)) return kSessionScreenPath;
    }
    return "/app";
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    // The bytes are taken as unsigned: as signed values those of a UTF-8 sequence would be
    // negative, fall below 0x20 and be escaped as control characters. This way they pass through
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    // U+2028 and U+2029 end a line in older script parsers; escaped, they are plain text.
    for (std::size_t pos = out.find("\xE2\x80\xA8"); pos != std::string::npos; pos = out.find("\xE2\x80\xA8", pos))
        out.replace(pos, 3, "\\u2028");
    // The search resumes at the replaced position; the escape written there is plain ASCII and
    // cannot match again, so the loop ends.
    for (std::size_t pos = out.find("\xE2\x80\xA9"); pos != std::string::npos; pos = out.find("\xE2\x80\xA9", pos))
        out.replace(pos, 3, "\\u2029");
    return out + "\"";
}

// Both values go in as quoted, escaped literals, so a quote or line break in an address cannot end
// the string and change the script.
std::string page_globals_script(const std::string& base_url, const std::string& start_path) {
    return "window.__TW_APP_URL__ = " + json_string(base_url) + "; window.__TW_APP_PATH__ = " +
           json_string(start_path) + ";";
}

// Returns nothing on success and the error text otherwise. Deep links are registered only once the
// window exists; when creating it fails, they are not registered at all.
std::optional<std::string> app_setup(App& app) {
    const std::string base = app_base_url();
    const std::string path = initial_app_path(app.args());
    shell_log(app, "start " + app.package_version() + " -> " + base + path);

    WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    config.title = "Tarnwhistle";
    config.width = 1280;
    config.height = 800;
    config.min_width = 1000;
    config.min_height = 640;
    config.decorations = false;
    config.center = true;
    config.init_scripts = {page_globals_script(base, path)};
    config.on_navigation = navigation_hook(app, base);
    config.leaves_window = leaves_window_hook(app, base);
    config.on_refused = refused_navigation_hook(app);
    config.on_main_frame_page = main_frame_page_hook(app, base);
    std::string error;
    if (!app.create_window(config, &error)) return error.empty() ? "the window main could not be created" : error;
    register_deep_links(app);
    return std::nullopt;
}

int run(int argc, char** argv) {
    auto bodies = std::make_shared<CommandBodies>();

    AppBuilder builder;
    // A second launch hands over and ends before anything else starts.
    builder.plugin(std::make_shared<SingleInstancePlugin>(
        [](App& app, const std::vector<std::string>& args, const std::string& cwd) {
            on_second_instance(app, args, cwd);
        }));
    auto deep_links = std::make_shared<DeepLinks>();
    builder.plugin(std::make_shared<DeepLinkPlugin>(deep_links));
    builder.manage(deep_links);
    builder.manage(std::make_shared<Engine>());
    // Null until setup runs. The callbacks hold a reference to this local, so they may be called
    // only while run() has not returned.
    App* running = nullptr;
    builder.command_handler([bodies, &running](Invoke& call) {
        // Before setup has set the pointer this yields false without touching the still empty
        // bodies.
        return running && command_dispatcher(call, *bodies, *running, running->blocking_pool());
    });
    builder.setup([bodies, &running](App& app) -> std::optional<std::string> {
        // Set before the bodies are filled and the window is created, so a command from the new
        // page finds both the application and its body.
        running = &app;
        fill_command_bodies(app, *bodies);
        return app_setup(app);
    });

    // The context is built on a thread of its own with a large stack.
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread;
    if (pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
        pthread_attr_destroy(&attr);
        std::fputs("error while running the Tarnwhistle launcher: the context thread could not start\n", stderr);
        return 101;
    }
    pthread_attr_destroy(&attr);
    // The join has to come before job is read or run() returns, since the thread writes into this
    // stack frame.
    pthread_join(thread, nullptr);
    // Ends the process on the spot, without running destructors or exit handlers; a thread that
    // could not start returns the same code the ordinary way.
    if (!job.ok) std::_Exit(101);

    auto outcome = builder.run(std::move(job.context), argc, argv);
    if (outcome.error) {
        std::fprintf(stderr, "error while running the Tarnwhistle launcher: %s\n", outcome.error->c_str());
        return 1;
    }
    return outcome.exit_code;
}

}  // namespace tw::shell
