#pragma once
// What the window `main` may show: the shell's own local pages and the
// service's pages. Other web addresses go to the default browser; everything
// else is refused. Pages of the service under "/downloads/" go to the browser
// too, so a download never lands in the web view.
#include <optional>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace tw::shell {

enum class NavigationAction {
    Allow,          // shown in the window, no log line
    AllowAndLog,    // a service page: shown and logged as "open " + path
    OpenInBrowser,  // refused in the window, handed to the default browser
    Refuse,         // refused, nothing started, no log line
};

struct NavigationDecision {
    NavigationAction action = NavigationAction::Refuse;
    std::string log_line;     // for AllowAndLog: "open {path}" (no query, no fragment; at most kMaxRefusedAddress bytes of the path)
    std::string browser_url;  // for OpenInBrowser: the URL's normalized text
};

// The shell's own local origin: its private page scheme (and optional host).
struct LocalOrigin {
    std::string scheme;
    std::string host;  // for http(s) pages the shell serves itself; empty: none
};

bool is_local_page(const Url& target, const LocalOrigin& local);

// Where the service's pages are. The fallback mirror counts as the site: the
// splash page leaves for it when the site does not answer, and its pages must
// stay in the window like the site's.
struct ServicePages {
    std::optional<Url> site;    // the site base URL; nothing when it did not parse
    std::optional<Url> mirror;  // the fallback mirror's origin; nothing when none
    std::string domain;         // the service domain
};

// The first matching rule decides. `local_page` tells whether the target is
// one of the shell's own pages.
NavigationDecision decide_navigation(const ServicePages& service, const Url& target, bool local_page);

// What carrying out a decision needs.
class NavigationHost {
public:
    virtual ~NavigationHost() = default;
    virtual void log(const std::string& message) = 0;
    // Starts the browser program without waiting; the system's error text when
    // it could not be started.
    virtual std::optional<std::string> open_in_browser(const std::string& url) = 0;
    virtual void report_error(const std::string& text) = 0;  // the shell's standard error
    virtual bool is_local_page(const Url& target) = 0;
};

// An address as a log line may name it: scheme, host, port and path; never the
// user name, password, query or fragment, where sign-in and checkout pages carry
// their secrets. An address without a host keeps its scheme only.
std::string log_address(const Url& target);
// The same for an address as text; one that does not parse is named only as such.
std::string log_address(std::string_view address);

// The window's navigation hook: decides, logs, hands external pages to the
// browser. True when the navigation may happen in the window.
bool allow_navigation(NavigationHost& host, const std::string& site_base_url, const std::string& mirror_origin,
                      const std::string& service_domain, const Url& target);

}  // namespace tw::shell
