#pragma once
// Built-in settings of the shell: where the service lives.
#include <string>

namespace tw::shell {

// The https origin of the service site (scheme and host, no path).
std::string site_origin();
// The https origin of the site's fallback mirror.
std::string fallback_mirror_origin();
// The service's domain: a host equal to it or ending in "." + it belongs to the service.
std::string service_domain();

}  // namespace tw::shell
