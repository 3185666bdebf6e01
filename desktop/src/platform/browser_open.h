#pragma once
// Hands a web address to the user's default browser through xdg-open. The
// caller never waits: a detached waiter thread reaps the child when it ends.
#include <string>

namespace tw::shell {

struct BrowserOpenResult {
    bool started = false;
    int pid = -1;
    std::string error;  // the system's error text when not started
};

// Starts `xdg-open <url>` (found on PATH) through the shell's child processes:
// the standard streams inherited and nothing else open, the signal mask and
// dispositions reset. The URL is one argument, never seen by a shell.
BrowserOpenResult open_in_browser(const std::string& url);

}  // namespace tw::shell
