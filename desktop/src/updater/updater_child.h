#pragma once
// The downloader's and the installer's children: an argument list, never a
// command line, with the shell's own standard streams and nothing else.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace tw::shell {

inline ChildCommand updater_child(const std::filesystem::path& program, std::vector<std::string> args) {
    ChildCommand command;
    command.program = program;
    command.args = std::move(args);
    command.stdin_to = ChildStream::inherit;
    command.stdout_to = ChildStream::inherit;
    command.stderr_to = ChildStream::inherit;
    return command;
}

// Starts the child and waits for it: true only when it exited with code 0.
inline bool ran_to_success(const ChildCommand& command) {
    std::string error;
    auto child = ChildProcess::spawn(command, error);
    return child && child->wait() && child->exit() && !child->exit()->signaled && child->exit()->code == 0;
}

}  // namespace tw::shell
