#pragma once
// The page command `install_update`: download an installer, check its SHA-256
// digest, start it and end the shell.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/app_handle.h"
#include "lib/command_bodies.h"
#include "updater/downloader.h"
#include "updater/installer_start.h"
#include "updater/update_target.h"

namespace tw::shell {

constexpr const char* kUpdateFolderName = "tarnwhistle-update";
// Each download's file: this and six random characters.
constexpr const char* kInstallerFilePrefix = "tarnwhistle-setup-";
// Long enough for the page to receive the answer before the window goes away.
constexpr std::chrono::milliseconds kExitAfterUpdate{600};

struct UpdaterSettings {
    std::string site_origin;             // "https://host[:port]", no trailing "/"
    std::string fallback_mirror_origin;  // the same form
    std::filesystem::path cache_dir;     // the user's cache folder; empty: user_cache_dir()
    DownloadOptions download;
    LaunchOptions launch;
    std::chrono::milliseconds exit_delay = kExitAfterUpdate;
};

class Updater {
public:
    explicit Updater(UpdaterSettings settings);

    // The whole update, blocking (downloads may take minutes). A call made while
    // another runs is refused at once: the shell ends after the first start.
    InstallResult install_update_blocking(AppHandle& app, const UpdateTarget& target);

    std::filesystem::path download_folder() const;

    // The shell is closing: a running download ends at once, its partial file
    // is removed, and nothing is downloaded or started from now on. Any thread.
    void cancel();

private:
    InstallResult run(AppHandle& app, const UpdateTarget& target);

    UpdaterSettings settings_;
    std::atomic<bool> busy_{false};
    DownloadCancel cancel_;
};

// Thread body: waits `delay`, then ends the process with code 0.
void exit_after_update(AppHandle& app, std::chrono::milliseconds delay);

// Fills the `install_update` slot; the updater lives as long as the bodies
// (and as long as the caller keeps the one returned, to cancel it at the end).
std::shared_ptr<Updater> register_update_commands(CommandBodies& bodies, AppHandle& app, UpdaterSettings settings);

}  // namespace tw::shell
