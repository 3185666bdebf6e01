// Arbitrary bytes as a second launch's hand-over frame, as an opened-URL
// payload and as a navigation target. Whatever comes: no crash, a decoded
// hand-over survives its own encoding unchanged, and no log line the shell
// would write for a link or a page carries a query or a fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/navigation_policy.h"
#include "lib/session_link.h"
#include "platform/single_instance.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void judge(const tw::shell::ServicePages& service, const std::string& text) {
    auto url = tw::shell::parse_url(text);
    if (!url) return;
    const std::string link = tw::shell::link_log_line(*url);
    check(link.find('?') == std::string::npos && link.find('#') == std::string::npos);
    const auto d = tw::shell::decide_navigation(service, *url, false);
    if (d.action == tw::shell::NavigationAction::AllowAndLog) {
        check(d.log_line.rfind("open /", 0) == 0);
        check(d.log_line.find('?') == std::string::npos && d.log_line.find('#') == std::string::npos);
        check(url->scheme == "https" || url->scheme == "http");
    }
    if (d.action == tw::shell::NavigationAction::OpenInBrowser)
        check(url->scheme == "https" || url->scheme == "http");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    if (auto launch = tw::shell::decode_second_launch(input)) {
        auto again = tw::shell::decode_second_launch(tw::shell::encode_second_launch(*launch));
        check(again && again->args == launch->args && again->cwd == launch->cwd);
    }

    static const tw::shell::ServicePages service{tw::shell::parse_url("https://tarnwhistle.test"),
                                                 tw::shell::parse_url("https://mirror.tarnwhistle.net"),
                                                 "tarnwhistle.test"};
    if (auto urls = tw::shell::parse_opened_urls(input))
        for (const auto& u : *urls) judge(service, u.href());
    judge(service, input);
    return 0;
}
