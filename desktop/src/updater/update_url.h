#pragma once
// The installer's address: a site path resolved on the service site, the check
// that it is a web address, and its twin on the fallback mirror.
#include <optional>
#include <string>

namespace tw::shell {

// A `url` beginning with "/" is joined to `site_base` (the site origin without a
// trailing "/"); anything else is returned unchanged.
std::string resolve_update_url(const std::string& url, const std::string& site_base);

// An absolute http or https URL with a host, as libcurl parses it.
bool is_web_url(const std::string& url);

// The same URL on the other of the two origins: a URL beginning with
// `site_origin` + "/" gets `mirror_origin` + "/" in its place, and the reverse.
// Only that beginning changes. Nothing for any other URL.
std::optional<std::string> mirror_url(const std::string& url, const std::string& site_origin,
                                      const std::string& mirror_origin);

}  // namespace tw::shell
