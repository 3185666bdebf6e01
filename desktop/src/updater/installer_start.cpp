#include "updater/installer_start.h"

#include <sys/stat.h>

#include "updater/child_process.h"

namespace tw::shell {

bool start_installer(const std::filesystem::path& installer, const LaunchOptions& options) {
    ::chmod(installer.c_str(), 0700);  // a failure shows as a failed direct start
    ChildOptions detached;
    detached.new_session = true;
    int error = 0;
    if (start_child(installer.string(), {}, detached, error) > 0) return true;

    const pid_t shell = start_child(options.shell, {installer.string()}, detached, error);
    if (shell > 0 && wait_child(shell) == 0) return true;

    ChildOptions opener = detached;
    opener.search_path = true;
    return start_child(options.opener, {installer.string()}, opener, error) > 0;
}

}  // namespace tw::shell
