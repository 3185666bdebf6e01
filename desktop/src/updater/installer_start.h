#pragma once
// Starting a verified installer so that it outlives the shell.
#include <filesystem>
#include <string>

namespace tw::shell {

struct LaunchOptions {
    std::string shell = "/bin/sh";    // second way: the file as a shell script
    std::string opener = "xdg-open";  // third way: the desktop's handler for the file
};

// Starts the file (already executable by its owner) in a session of its own:
// directly (not waited for); else through the shell, which counts only when it
// ends with code 0; else through the opener (not waited for). False when none
// of the three could start it.
bool start_installer(const std::filesystem::path& installer, const LaunchOptions& options);

}  // namespace tw::shell
