/*
 * Turns links that reach the running shell into a navigation of its main window. A second launch
 * hands its arguments to the host, whose deep-link layer may answer with a JSON payload to
 * on_deep_link_urls; that payload is parsed as a whole, its URLs are opened one by one, and the
 * window is focused at the end. No state is kept here: the window, the log and the settings are
 * reached through SessionLinkHost.
 */
#include "lib/session_link.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tw::shell {

bool is_session_link(const Url& url) { return url.scheme == "tarnwhistle" && url.host && *url.host == "session"; }

std::string session_screen_url(const std::optional<Url>& current, const std::string& service_domain,
                               const std::string& app_base_url) {
    std::string origin = app_base_url;
    if (current && current->scheme == "https" && current->host && host_in_domain(*current->host, service_domain))
        origin = "https://" + *current->host;
    return origin + kSessionScreenPath;
}

std::optional<std::vector<Url>> parse_opened_urls(const std::string& payload) {
    // With exceptions off, broken JSON yields a discarded value, which is no array and so leaves
    // by the next line.
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_array()) return std::nullopt;
    std::vector<Url> out;
    for (const auto& e : j) {
        if (!e.is_string()) return std::nullopt;
        auto u = parse_url(e.get<std::string>());
        if (!u) return std::nullopt;
        out.push_back(std::move(*u));
    }
    return out;
}

std::string link_log_line(const Url& url) { return "link " + url.scheme + "://" + url.host.value_or(""); }

void open_session_link(SessionLinkHost& host, const Url& url) {
    host.log(link_log_line(url));
    if (!is_session_link(url)) return;
    if (!host.has_main_window()) return;
    std::optional<Url> current;
    // A URL that is missing or does not parse leaves `current` empty, which selects the site base
    // URL.
    if (auto text = host.main_window_url()) current = parse_url(*text);
    const std::string target = session_screen_url(current, host.service_domain(), host.app_base_url());
    if (auto parsed = parse_url(target)) host.navigate_main(parsed->href());
}

void on_deep_link_urls(SessionLinkHost& host, const std::string& payload) {
    auto urls = parse_opened_urls(payload);
    // A bad payload ends before the focus; an empty array still focuses.
    if (!urls) return;
    for (const auto& u : *urls) open_session_link(host, u);
    host.focus_main_window();
}

void on_second_instance(SessionLinkHost& host, const std::vector<std::string>& args, const std::string& /*cwd*/) {
    host.handle_link_arguments(args);
    host.focus_main_window();
}

std::optional<Url> link_from_arguments(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
    if (args.size() != 2) return std::nullopt;
    auto u = parse_url(args[1]);
    if (!u || std::find(schemes.begin(), schemes.end(), u->scheme) == schemes.end()) return std::nullopt;
    return u;
}

}  // namespace tw::shell
