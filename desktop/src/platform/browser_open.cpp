#include "platform/browser_open.h"

#include <memory>
#include <system_error>
#include <thread>

#include "platform/child_process.h"

namespace tw::shell {

namespace {

void browser_opener_reaper(const std::shared_ptr<ChildProcess>& child) { child->wait(); }

}  // namespace

BrowserOpenResult open_in_browser(const std::string& url) {
    BrowserOpenResult r;
    // Through the shell's child layer: standard streams inherited and nothing
    // else open, no blocked or ignored signals of the shell's own.
    ChildCommand command;
    command.program = "xdg-open";
    command.search_path = true;
    command.args = {url};
    command.stdin_to = ChildStream::inherit;
    command.stdout_to = ChildStream::inherit;
    command.stderr_to = ChildStream::inherit;
    auto started = ChildProcess::spawn(command, r.error);
    if (!started) return r;
    r.started = true;
    r.pid = started->pid();
    auto child = std::make_shared<ChildProcess>(std::move(*started));
    try {
        std::thread(browser_opener_reaper, child).detach();
    } catch (const std::system_error&) {
        // No thread to wait with: reap here rather than leave a zombie for
        // the whole run; xdg-open returns as soon as it has handed the URL on.
        browser_opener_reaper(child);
    }
    return r;
}

}  // namespace tw::shell
