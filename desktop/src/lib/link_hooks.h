#pragma once
// Session links, second launches and the navigation policy, joined to the
// running application: the single-instance callback, the opened-URL listener,
// the window's navigation hook and the scheme registration of the setup hook.
#include <functional>
#include <string>
#include <vector>

#include "lib/app_handle.h"
#include "platform/web_app.h"

namespace tw::shell {

// The single-instance plugin's callback (main thread).
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
// The deep-link plugin's opened-URL listener (main thread).
void on_deep_link_urls(App& app, const std::string& payload);
// Brings the window `main` forward: leave the minimized state, show, take the
// focus; errors ignored. Any thread (the requests run on the main loop).
void focus_main_window(AppHandle& app);

// The navigation hook of the window `main`, keeping its own copy of the site
// base URL; the fallback mirror's pages count as the site's. It is asked about
// every frame's navigations alike, so it writes no "open" line itself.
std::function<bool(const std::string& url)> navigation_hook(App& app, std::string site_base_url);
// Logs "open " + path (at most kMaxRefusedAddress bytes of it) when the main
// frame of the window `main` goes to a page of the service: a frame's loads
// are never logged as the window's.
std::function<void(const std::string& url)> main_frame_page_hook(App& app, std::string site_base_url);
// Whether that hook would hand a URL to the default browser; no side effects.
std::function<bool(const std::string& url)> leaves_window_hook(App& app, std::string site_base_url);

// Logs what the window refused by itself: "new window without a click, nothing
// opened: " or "navigation of the window without a click refused: ", then the
// address without its query (log_address), bounded and escaped; thinned per
// kind as RefusalLog says, so no page can flood shell.log.
std::function<void(RefusedNavigation what, const std::string& url)> refused_navigation_hook(App& app);

// Setup hook: registers the link schemes for the current user (a failure is
// logged as "tarnwhistle:// registration failed: ...") and subscribes
// on_deep_link_urls to opened-URL notifications.
void register_deep_links(App& app);

}  // namespace tw::shell
