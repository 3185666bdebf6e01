#include "updater/update_url.h"

#include <curl/curl.h>

#include <memory>

namespace tw::shell {
namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
    void operator()(char* p) const { curl_free(p); }
};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string resolve_update_url(const std::string& url, const std::string& site_base) {
    if (!url.empty() && url.front() == '/') return site_base + url;
    return url;
}

bool is_web_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return false;
    // No guessed scheme: "example.com/x" is not absolute.
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* raw_scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) return false;
    std::unique_ptr<char, TextFree> scheme(raw_scheme);
    const std::string s = scheme.get();
    if (s != "http" && s != "https") return false;
    char* raw_host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) return false;
    std::unique_ptr<char, TextFree> host(raw_host);
    return host && host.get()[0] != '\0';
}

std::optional<std::string> mirror_url(const std::string& url, const std::string& site_origin,
                                      const std::string& mirror_origin) {
    if (site_origin.empty() || mirror_origin.empty()) return std::nullopt;
    const std::string site_prefix = site_origin + "/";
    const std::string mirror_prefix = mirror_origin + "/";
    if (starts_with(url, site_prefix)) return mirror_prefix + url.substr(site_prefix.size());
    if (starts_with(url, mirror_prefix)) return site_prefix + url.substr(mirror_prefix.size());
    return std::nullopt;
}

}  // namespace tw::shell
