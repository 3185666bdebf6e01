#include "platform/browser_open.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tw::shell {

namespace {

void browser_opener_reaper(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

BrowserOpenResult open_in_browser(const std::string& url) {
    BrowserOpenResult r;
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    // Descriptors the shell opened are close-on-exec; the child gets 0-2 only.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        r.error = std::strerror(rc);
        return r;
    }
    r.started = true;
    r.pid = pid;
    try {
        std::thread(browser_opener_reaper, pid).detach();
    } catch (const std::system_error&) {
        // No thread to wait with: reap here rather than leave a zombie for
        // the whole run; xdg-open returns as soon as it has handed the URL on.
        browser_opener_reaper(pid);
    }
    return r;
}

}  // namespace tw::shell
