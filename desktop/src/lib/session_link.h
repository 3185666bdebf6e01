#pragma once
// Session links ("tarnwhistle://session?...") that reach the running shell:
// from a second launch or from an opened-URL notification of the deep-link
// layer. The shell never reads a link's query; the site's session screen takes
// over from there, and only the link's scheme and host are ever logged.
#include <optional>
#include <string>
#include <vector>

#include "platform/url.h"

namespace tw::shell {

inline constexpr const char* kSessionScreenPath = "/app/session?autoplay=1";

// Scheme exactly "tarnwhistle" and host exactly "session" (bytes compared: the
// host of this scheme keeps its letter case, so "SESSION" is no session link).
bool is_session_link(const Url& url);

// The page a session link sends the window to: the session screen on the
// service host the window already shows (an https page of `service_domain`,
// port dropped), else on the site base URL.
std::string session_screen_url(const std::optional<Url>& current, const std::string& service_domain,
                               const std::string& app_base_url);

// The URLs of an opened-URL notification (a JSON array of absolute URL texts);
// nothing when any part of it is not.
std::optional<std::vector<Url>> parse_opened_urls(const std::string& payload);

// "link {scheme}://{host}": never path, query or fragment.
std::string link_log_line(const Url& url);

// What handling a link needs of the running shell.
class SessionLinkHost {
public:
    virtual ~SessionLinkHost() = default;
    virtual void log(const std::string& message) = 0;
    virtual bool has_main_window() = 0;
    // The window's current URL; nothing when it cannot be read.
    virtual std::optional<std::string> main_window_url() = 0;
    // Errors are ignored; the navigation passes the navigation policy.
    virtual void navigate_main(const std::string& url) = 0;
    // Leave the minimized state, show, take the focus; no window: nothing.
    virtual void focus_main_window() = 0;
    // The deep-link layer's command-line handler for a second launch's
    // arguments: its notification, if any, comes back through on_deep_link_urls.
    virtual void handle_link_arguments(const std::vector<std::string>& args) = 0;
    virtual std::string service_domain() = 0;
    virtual std::string app_base_url() = 0;
};

void open_session_link(SessionLinkHost& host, const Url& url);
void on_deep_link_urls(SessionLinkHost& host, const std::string& payload);
// The working folder of a second launch is not used.
void on_second_instance(SessionLinkHost& host, const std::vector<std::string>& args, const std::string& cwd);

// The deep-link layer's rule for an argument list: exactly one argument after
// the program path, parsing as a URL of one of `schemes`.
std::optional<Url> link_from_arguments(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace tw::shell
