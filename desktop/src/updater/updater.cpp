#include "updater/updater.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "lib/navigation_policy.h"
#include "lib/shell_log.h"
#include "platform/user_folders.h"
#include "updater/download_folder.h"
#include "updater/sha256_file.h"
#include "updater/update_url.h"

namespace tw::shell {
namespace {

constexpr const char* kBusyText = "An update is already being installed";
constexpr const char* kNoDigestText = "The update has no valid SHA-256 digest";
constexpr const char* kNotWebText = "The update address is not an http or https web address";
constexpr const char* kCorruptText = "SHA-256 verification failed (corrupt download)";
constexpr const char* kLaunchFailedText = "Failed to launch installer";
constexpr const char* kClosingText = "The update was stopped: the app is closing";

void log(AppHandle& app, const std::string& message) { shell_log(app, "install_update: " + message); }

InstallResult refuse(AppHandle& app, const std::string& error) {
    log(app, error);
    return InstallResult{false, error};
}

std::string without_trailing_slash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {
    if (settings_.cache_dir.empty()) settings_.cache_dir = user_cache_dir();
}

std::filesystem::path Updater::download_folder() const { return settings_.cache_dir / kUpdateFolderName; }

InstallResult Updater::install_update_blocking(AppHandle& app, const UpdateTarget& target) {
    if (busy_.exchange(true)) return refuse(app, kBusyText);
    InstallResult result;
    try {
        result = run(app, target);
    } catch (...) {
        busy_ = false;
        throw;
    }
    // After a start the shell is ending: no second update in its last moments.
    if (!result.ok) busy_ = false;
    return result;
}

InstallResult Updater::run(AppHandle& app, const UpdateTarget& target) {
    // Nothing is fetched or started without a digest to hold the file to.
    const std::string expected = target.sha256 ? trim_blank(*target.sha256) : std::string();
    if (!target.sha256 || !is_sha256_hex(expected)) return refuse(app, kNoDigestText);

    const std::string url = resolve_update_url(target.url, without_trailing_slash(settings_.site_origin));
    if (!is_web_url(url)) return refuse(app, kNotWebText);

    // Addresses are logged and answered without their sign-in and query, which
    // may hold a password or a signature.
    log(app, "downloading " + log_address(url));
    const auto folder = download_folder();
    const auto mirror = mirror_url(url, settings_.site_origin, settings_.fallback_mirror_origin);
    if (auto unfit = prepare_private_folder(folder)) return refuse(app, *unfit);

    // Each download goes into a new file of its own, so another update (another
    // shell of this user) can neither write into the file checked here nor have
    // it started; a file nothing will use any more is removed.
    std::filesystem::path installer;
    auto closing = [&] {
        remove_quietly(installer);
        return refuse(app, kClosingText);
    };
    if (auto error = create_download_file(folder, kInstallerFilePrefix, installer)) return refuse(app, *error);
    bool verified = false;
    const bool fetched = !download_installer(url, installer, settings_.download, &cancel_);
    if (cancel_.cancelled()) return closing();
    if (fetched) {
        verified = verify_sha256(installer, expected).match;
        if (!verified) log(app, "primary SHA-256 mismatch, trying fallback mirror");
    }
    if (!verified) {
        remove_quietly(installer);
        const std::string failed = "Failed to download update from " + log_address(url);
        if (!mirror) return refuse(app, failed);
        log(app, "trying mirror " + log_address(*mirror));
        if (auto error = create_download_file(folder, kInstallerFilePrefix, installer)) return refuse(app, *error);
        const bool mirror_failed = download_installer(*mirror, installer, settings_.download, &cancel_).has_value();
        if (cancel_.cancelled()) return closing();
        if (mirror_failed) {
            remove_quietly(installer);
            return refuse(app, failed);
        }
        const DigestCheck check = verify_sha256(installer, expected);
        if (check.error) {
            log(app, "checksum error: " + *check.error);
            return InstallResult{false, check.error};
        }
        if (!check.match) {
            log(app, kCorruptText);
            remove_quietly(installer);
            return InstallResult{false, std::string(kCorruptText)};
        }
    }
    log(app, "SHA-256 checksum verified");

    if (cancel_.cancelled()) return closing();  // nothing starts while the shell closes
    // The checked file itself, now read-only, in a folder only this user can change.
    log(app, "launching installer at " + installer.string());
    if (!start_installer(installer, settings_.launch)) {
        remove_quietly(installer);
        return refuse(app, kLaunchFailedText);
    }

    log(app, "installer started, closing app");
    std::thread([app = app.lasting(), delay = settings_.exit_delay] { exit_after_update(*app, delay); }).detach();
    return InstallResult{true, std::nullopt};
}

void Updater::cancel() { cancel_.cancel(); }

void exit_after_update(AppHandle& app, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    app.exit(0);
}

std::shared_ptr<Updater> register_update_commands(CommandBodies& bodies, AppHandle& app, UpdaterSettings settings) {
    auto updater = std::make_shared<Updater>(std::move(settings));
    bodies.install_update = [updater, &app](const nlohmann::json& args) {
        UpdateTarget target;
        if (auto error = read_update_target(args, target)) return BodyAnswer::bad_argument(std::move(*error));
        try {
            return BodyAnswer::ok(install_result_json(updater->install_update_blocking(app, target)));
        } catch (const std::exception& e) {
            return BodyAnswer::fail(std::string("Update task failed: ") + e.what());
        }
    };
    return updater;
}

}  // namespace tw::shell
