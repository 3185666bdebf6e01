// TEMPORARY until the shell's URL reader is on main: replaced by one built on it.
#include "engine/backend_check.h"

#include <algorithm>

namespace tw::shell {
namespace {
struct Parts {
    std::string scheme, host, port;
};
std::optional<Parts> split(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    Parts p;
    p.scheme = url.substr(0, colon);
    auto rest = url.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    auto c = authority.rfind(':');
    p.host = authority.substr(0, c);
    if (c != std::string::npos) p.port = authority.substr(c + 1);
    std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), ::tolower);
    std::transform(p.host.begin(), p.host.end(), p.host.begin(), ::tolower);
    if (p.port.empty()) p.port = p.scheme == "https" ? "443" : p.scheme == "http" ? "80" : "";
    if (p.host.empty()) return std::nullopt;
    return p;
}
}  // namespace

std::optional<std::string> backend_refusal(const std::string& site_base_url, const std::string& service_domain,
                                           const std::string& backend) {
    auto site = split(site_base_url);
    if (!site) return "relative URL without a base";
    auto b = split(backend);
    if (!b) return "relative URL without a base";
    if (site->scheme == b->scheme && site->host == b->host && site->port == b->port) return std::nullopt;
    if (b->scheme == "https" &&
        (b->host == service_domain ||
         (b->host.size() > service_domain.size() &&
          b->host.compare(b->host.size() - service_domain.size() - 1, std::string::npos, "." + service_domain) == 0)))
        return std::nullopt;
    return "unexpected backend";
}

}  // namespace tw::shell
