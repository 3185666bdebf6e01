/*
 * Parses both URLs first, then accepts a backend under either of two rules: the same origin as the
 * site, even over plain http, or https with a host of the service domain.
 */
#include "engine/backend_check.h"

#include "platform/url.h"

namespace tw::shell {

std::optional<std::string> backend_refusal(const std::string& site_base_url, const std::string& service_domain,
                                           const std::string& backend) {
    const auto site = parse_url(site_base_url);
    if (!site) return "invalid URL";
    const auto target = parse_url(backend);
    if (!target) return "invalid URL";
    if (same_origin(*site, *target)) return std::nullopt;
    // The port plays no part here, so port 9443 on a subdomain passes.
    if (target->scheme == "https" && target->host && host_in_domain(*target->host, service_domain)) return std::nullopt;
    return "unexpected backend";
}

}  // namespace tw::shell
