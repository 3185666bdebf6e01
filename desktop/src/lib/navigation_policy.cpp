/*
 * Sorts a parsed URL into one of four actions and carries the action out through a NavigationHost.
 * decide_navigation has no side effects and takes the local-page answer as a flag, so hooks can
 * ask it again freely; allow_navigation gathers its inputs and then logs, opens or refuses.
 */
#include "lib/navigation_policy.h"

#include "lib/refusal_log.h"

namespace tw::shell {
namespace {

constexpr std::string_view kDownloadPrefix = "/downloads/";

// The prefix ends in a slash, so "/downloads" itself and "/downloadsx/a" stay ordinary pages.
bool is_download_path(const Url& u) { return !u.opaque_path && u.path.starts_with(kDownloadPrefix); }

NavigationDecision service_page(const Url& target) {
    if (is_download_path(target)) return {NavigationAction::OpenInBrowser, {}, target.href()};
    // A bounded part of the path: any page may make one as long as it likes.
    return {NavigationAction::AllowAndLog, "open " + bounded_address(target.path), {}};
}

}  // namespace

bool is_local_page(const Url& target, const LocalOrigin& local) {
    // An empty scheme or host in local switches its rule off instead of matching. The host rule
    // does not compare ports.
    if (!local.scheme.empty() && target.scheme == local.scheme) return true;
    if (target.scheme == "asset") return true;
    return (target.scheme == "http" || target.scheme == "https") && !local.host.empty() && target.host &&
           *target.host == local.host;
}

NavigationDecision decide_navigation(const ServicePages& service, const Url& target, bool local_page) {
    // A download skips both service rules and, unless it is a local page, falls through to the
    // web-address rule, which sends it to the browser.
    const bool download = is_download_path(target);
    const bool same_site = (service.site && same_origin(*service.site, target)) ||
                           (service.mirror && same_origin(*service.mirror, target));
    if (same_site && !download) return service_page(target);
    // Needs https but ignores the port, unlike the same-origin rule above.
    if (!download && target.scheme == "https" && target.host && host_in_domain(*target.host, service.domain))
        return service_page(target);
    if (local_page) return {NavigationAction::Allow, {}, {}};
    if (target.scheme == "about") return {NavigationAction::Allow, {}, {}};
    if (target.scheme == "http" || target.scheme == "https") return {NavigationAction::OpenInBrowser, {}, target.href()};
    return {NavigationAction::Refuse, {}, {}};
}

std::string log_address(const Url& target) {
    if (!target.host || target.opaque_path) return target.scheme + ":";
    std::string out = target.scheme + "://" + *target.host;
    if (target.port) out += ":" + std::to_string(*target.port);
    return out + target.path;
}

std::string log_address(std::string_view address) {
    const auto target = parse_url(address);
    return target ? log_address(*target) : std::string("an address that does not parse");
}

bool allow_navigation(NavigationHost& host, const std::string& site_base_url, const std::string& mirror_origin,
                      const std::string& service_domain, const Url& target) {
    // A base that does not parse leaves its field empty, which drops that origin's rule and keeps
    // the domain rule.
    const ServicePages service{parse_url(site_base_url), parse_url(mirror_origin), service_domain};
    const NavigationDecision d = decide_navigation(service, target, host.is_local_page(target));
    switch (d.action) {
    case NavigationAction::AllowAndLog:
        host.log(d.log_line);
        return true;
    case NavigationAction::Allow:
        return true;
    case NavigationAction::OpenInBrowser:
        if (auto error = host.open_in_browser(d.browser_url))
            host.report_error("could not open " + d.browser_url + " in the browser: " + *error + "\n");
        // Also refused when the browser did not start: an outside page never falls back into the
        // window.
        return false;
    case NavigationAction::Refuse:
        return false;
    }
    // Reached only by a value outside the enum, which is refused too.
    return false;
}

}  // namespace tw::shell
