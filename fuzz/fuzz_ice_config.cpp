// Feeds arbitrary text to the readers of the service's ICE answer: as a whole
// answer to parse_ice_servers and as one URL to parse_turn_url. Whatever
// comes, each either refuses with a "TURN: " text (a URL of another scheme is
// passed over without one) and leaves the configuration as it was, or gives a
// configuration the TURN client can use: a host without blanks, a port, one
// URL, a user name and a lifetime within the client's bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "connectivity/ice_config.h"

namespace {

tw::TurnClient::Config starting_config() {
    tw::TurnClient::Config c;
    c.host = "start.example";
    c.port = 4000;
    c.username = "before";
    c.password = "before-secret";
    c.urls = {"turn:start.example:4000"};
    c.lifetime_sec = 600;
    return c;
}

bool same(const tw::TurnClient::Config& a, const tw::TurnClient::Config& b) {
    return a.host == b.host && a.port == b.port && a.username == b.username && a.password == b.password &&
           a.urls == b.urls && a.ttl_sec == b.ttl_sec && a.lifetime_sec == b.lifetime_sec && a.label == b.label;
}

bool turn_text(const std::string& error) { return error.rfind("TURN: ", 0) == 0; }

void check_usable(const tw::TurnClient::Config& c) {
    if (c.host.empty() || c.host.find_first_of(" \t\r\n") != std::string::npos) __builtin_trap();
    if (c.port == 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const tw::TurnClient::Config before = starting_config();

    tw::TurnClient::Config url_config = before;
    std::string error = "left over";
    if (tw::parse_turn_url(text, url_config, error)) {
        if (!error.empty()) __builtin_trap();
        check_usable(url_config);
    } else {
        if (!error.empty() && !turn_text(error)) __builtin_trap();
        if (!same(url_config, before)) __builtin_trap();
    }

    tw::TurnClient::Config answer_config = before;
    error = "left over";
    if (tw::parse_ice_servers(text, answer_config, error)) {
        if (!error.empty()) __builtin_trap();
        check_usable(answer_config);
        if (answer_config.urls.size() != 1 || answer_config.username.empty()) __builtin_trap();
        if (answer_config.ttl_sec < 0 || answer_config.ttl_sec > 86400) __builtin_trap();
        if (answer_config.ttl_sec > 0 && (answer_config.lifetime_sec < 60 || answer_config.lifetime_sec > 600))
            __builtin_trap();
        // The URL it chose reads the same on its own.
        tw::TurnClient::Config again = before;
        std::string again_error;
        if (!tw::parse_turn_url(answer_config.urls[0], again, again_error) || again.host != answer_config.host ||
            again.port != answer_config.port)
            __builtin_trap();
    } else {
        if (!turn_text(error)) __builtin_trap();
        if (!same(answer_config, before)) __builtin_trap();
    }
    return 0;
}
