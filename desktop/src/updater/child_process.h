#pragma once
// Starting the downloader and the installer: an argument list, never a command
// line, and only the standard streams handed down.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tw::shell {

struct ChildOptions {
    bool search_path = false;  // look `program` up on PATH
    bool new_session = false;  // detach from the shell's session and terminal signals
    std::vector<std::string> extra_env;  // "NAME=value", added to (or replacing in) ours
};

// Starts `program` with `args` after argv[0]. The child keeps fds 0-2 only and
// starts with default signal handling and an empty signal mask. The pid, or -1
// with `error` set to the errno.
pid_t start_child(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options,
                  int& error);

// Waits for the child; its exit code, or -1 when it did not exit normally.
int wait_child(pid_t pid);

}  // namespace tw::shell
