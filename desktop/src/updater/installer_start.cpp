/*
 * Tries three ways of starting the installer, each in a new session, and stops at the first that
 * works.
 */
#include "updater/installer_start.h"

#include "updater/updater_child.h"

namespace tw::shell {

bool start_installer(const std::filesystem::path& installer, const LaunchOptions& options) {
    std::string error;
    ChildCommand direct = updater_child(installer, {});
    direct.new_session = true;
    if (ChildProcess::spawn(direct, error)) return true;

    // Reached only when the direct spawn failed. This attempt is waited for, because a shell that
    // starts may still be unable to run the file.
    ChildCommand through_shell = updater_child(options.shell, {installer.string()});
    through_shell.new_session = true;
    if (ran_to_success(through_shell)) return true;

    ChildCommand opener = updater_child(options.opener, {installer.string()});
    opener.new_session = true;
    opener.search_path = true;
    return ChildProcess::spawn(opener, error).has_value();
}

}  // namespace tw::shell
