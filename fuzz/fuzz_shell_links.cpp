// Arbitrary bytes as a second launch's hand-over frame, as an opened-URL
// payload, as a navigation target and as a command-line argument. Whatever
// comes: no crash, a decoded hand-over survives its own encoding unchanged, no
// log line the shell would write for a link or a page carries a query or a
// fragment, and a link the shell would read keeps no query, fragment or user
// information in its argument once blanked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/navigation_policy.h"
#include "lib/session_link.h"
#include "platform/argument_scrub.h"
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

// The argument as the kernel holds it (up to its first NUL), blanked in place.
void scrub(const std::string& input) {
    std::vector<char> block(input.c_str(), input.c_str() + input.size() + 1);
    char* argv[] = {const_cast<char*>("tw"), block.data(), nullptr};
    const std::string arg(block.data());
    tw::shell::scrub_link_arguments(2, argv, "tarnwhistle");
    check(block.back() == '\0');
    const auto before = tw::shell::parse_url(arg);
    if (!before || before->scheme != "tarnwhistle") return;
    const auto after = tw::shell::parse_url(block.data());
    check(!after || (!after->query && !after->fragment && after->username.empty() && after->password.empty()));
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
    scrub(input);
    return 0;
}
