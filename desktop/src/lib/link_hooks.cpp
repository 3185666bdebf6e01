/*
 * Connects the link and navigation code, which works through host interfaces, to the running App.
 * Two adapters implement those interfaces and are created on the stack for each event. The hook
 * makers return closures that hold a plain pointer to the App, so the App must outlive every hook,
 * and those that decide about pages also own a copy of the site base URL. They look up the mirror
 * origin and the service domain at each call and share one decision, of which each uses a
 * different part: carrying it out, logging the page, or telling whether it leaves the window.
 */
#include "lib/link_hooks.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "lib/navigation_policy.h"
#include "lib/refusal_log.h"
#include "lib/run.h"
#include "lib/session_link.h"
#include "lib/settings.h"
#include "lib/shell_log.h"
#include "platform/browser_open.h"
#include "platform/deep_link.h"

namespace tw::shell {
namespace {

// Looks the window "main" up on each call instead of keeping it, so a window that is gone shows as
// absent and a navigation to it is dropped.
class AppLinkHost : public SessionLinkHost {
public:
    explicit AppLinkHost(App& app) : app_(app) {}
    void log(const std::string& message) override { shell_log(app_, message); }
    bool has_main_window() override { return app_.window("main") != nullptr; }
    std::optional<std::string> main_window_url() override {
        auto w = app_.window("main");
        if (!w) return std::nullopt;
        std::string u = w->url();
        // An empty address is reported like a missing window, which leaves callers a single case
        // to handle.
        if (u.empty()) return std::nullopt;
        return u;
    }
    void navigate_main(const std::string& url) override {
        if (auto w = app_.window("main")) w->navigate(url);
    }
    void focus_main_window() override { tw::shell::focus_main_window(app_); }
    void handle_link_arguments(const std::vector<std::string>& args) override {
        if (auto links = app_.state<DeepLinks>()) links->handle_arguments(args);
    }
    // The qualification is needed here and on the next method: the member hides the free function
    // of the same name, and an unqualified call would recurse without end.
    std::string service_domain() override { return tw::shell::service_domain(); }
    std::string app_base_url() override { return tw::shell::app_base_url(); }

private:
    App& app_;
};

// Carries out the navigation hook's decisions; the "open" lines are the main
// frame's page hook's to write.
class AppNavigationHost : public NavigationHost {
public:
    explicit AppNavigationHost(App& app) : app_(app) {}
    void log(const std::string&) override {}
    std::optional<std::string> open_in_browser(const std::string& url) override {
        auto r = tw::shell::open_in_browser(url);
        // The interface returns a value only on failure, so a started browser gives none and
        // allow_navigation reports nothing.
        if (r.started) return std::nullopt;
        return r.error;
    }
    void report_error(const std::string& text) override { std::fputs(text.c_str(), stderr); }
    bool is_local_page(const Url& target) override {
        return target.scheme == "asset" || app_.is_local_url(target.href());
    }

private:
    App& app_;
};

}  // namespace

// Lends a host for the length of this call to the overload that takes one.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd) {
    AppLinkHost host(app);
    tw::shell::on_second_instance(host, args, cwd);
}

void on_deep_link_urls(App& app, const std::string& payload) {
    AppLinkHost host(app);
    tw::shell::on_deep_link_urls(host, payload);
}

void focus_main_window(AppHandle& app) { app.focus_main(); }

std::function<bool(const std::string& url)> navigation_hook(App& app, std::string site_base_url) {
    App* a = &app;
    return [a, base = std::move(site_base_url)](const std::string& url) {
        auto target = parse_url(url);
        // The web view hands over URLs it has parsed itself; one we cannot
        // read is not shown.
        if (!target) return false;
        AppNavigationHost host(*a);
        return allow_navigation(host, base, fallback_mirror_origin(), service_domain(), *target);
    };
}

std::function<void(const std::string& url)> main_frame_page_hook(App& app, std::string site_base_url) {
    App* a = &app;
    return [a, base = std::move(site_base_url)](const std::string& url) {
        auto target = parse_url(url);
        if (!target) return;
        AppNavigationHost host(*a);
        const ServicePages service{parse_url(base), parse_url(fallback_mirror_origin()), service_domain()};
        // Decides again without going through allow_navigation, which would start the browser a
        // second time for an outside page.
        const NavigationDecision d = decide_navigation(service, *target, host.is_local_page(*target));
        if (d.action == NavigationAction::AllowAndLog) shell_log(*a, d.log_line);
    };
}

std::function<bool(const std::string& url)> leaves_window_hook(App& app, std::string site_base_url) {
    App* a = &app;
    return [a, base = std::move(site_base_url)](const std::string& url) {
        auto target = parse_url(url);
        // Agrees with navigation_hook, which refuses such a URL without starting a browser.
        if (!target) return false;
        AppNavigationHost host(*a);
        const ServicePages service{parse_url(base), parse_url(fallback_mirror_origin()), service_domain()};
        return decide_navigation(service, *target, host.is_local_page(*target)).action ==
               NavigationAction::OpenInBrowser;
    };
}

std::function<void(RefusedNavigation what, const std::string& url)> refused_navigation_hook(App& app) {
    App* a = &app;
    // Each kind counted over the run (the window reports on the main thread).
    auto new_windows = std::make_shared<RefusalLog>("new window without a click, nothing opened: ");
    // Both counters are held by shared_ptr because a std::function may be copied; all copies then
    // go on with the same counts.
    auto navigations = std::make_shared<RefusalLog>("navigation of the window without a click refused: ");
    return [a, new_windows, navigations](RefusedNavigation what, const std::string& url) {
        const std::string address = log_address(url);
        RefusalLog& kind = what == RefusedNavigation::new_window_without_click ? *new_windows : *navigations;
        // A line comes back only when one is due; other refusals are counted and not written.
        if (auto line = kind.next(address)) shell_log(*a, *line);
    };
}

void register_deep_links(App& app) {
    auto links = app.state<DeepLinks>();
    if (!links) return;
    std::error_code ec;
    // This link names the running program's file whatever argv[0] or the working directory is. The
    // error_code form reports a failure instead of throwing.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::optional<std::string> error;
    if (ec) error = ec.message();
    else error = links->register_schemes(program);
    // A failure of either step ends here as a log line; the subscription below is made all the
    // same.
    if (error) shell_log(app, "tarnwhistle:// registration failed: " + *error);
    App* a = &app;
    // Notifications come from the main thread (second launches are posted there).
    links->subscribe([a](const std::string& payload) { on_deep_link_urls(*a, payload); });
}

}  // namespace tw::shell
