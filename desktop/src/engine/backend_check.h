#pragma once
// Which service a stream may be started against: the site's own origin, or an
// https host of the service domain.
#include <optional>
#include <string>

namespace tw::shell {

// Nothing when `backend` is accepted; else the URL reader's text for a base URL
// or backend that does not parse, or "unexpected backend".
std::optional<std::string> backend_refusal(const std::string& site_base_url, const std::string& service_domain,
                                           const std::string& backend);

}  // namespace tw::shell
