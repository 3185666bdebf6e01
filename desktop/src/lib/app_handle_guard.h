#pragma once
// A handle that forwards to the application until the application shuts down,
// for threads that may go on after it. Each call reaches the application under
// a lock, and shut_down() takes that lock: it waits for calls in progress, and
// afterwards the window and exit calls are ignored while the version and the log
// folder answer what they were at shut down (a late line still reaches the log).
#include <memory>
#include <mutex>

#include "lib/app_handle.h"

namespace tw::shell {

class AppHandleGuard final : public AppHandle, public std::enable_shared_from_this<AppHandleGuard> {
public:
    explicit AppHandleGuard(AppHandle& app) : app_(&app) {}

    // Any thread, any number of times. Once it returns, no call reaches the application.
    void shut_down() {
        std::lock_guard lock(mutex_);
        if (!app_) return;
        version_ = app_->package_version();
        log_dir_ = app_->app_log_dir();
        app_ = nullptr;
    }

    std::string package_version() const override {
        std::lock_guard lock(mutex_);
        return app_ ? app_->package_version() : version_;
    }
    std::optional<std::filesystem::path> app_log_dir() const override {
        std::lock_guard lock(mutex_);
        return app_ ? app_->app_log_dir() : log_dir_;
    }
    void emit_to_main(const std::string& event, const std::string& json_payload) override {
        std::lock_guard lock(mutex_);
        if (app_) app_->emit_to_main(event, json_payload);
    }
    void minimize_main() override {
        std::lock_guard lock(mutex_);
        if (app_) app_->minimize_main();
    }
    void focus_main() override {
        std::lock_guard lock(mutex_);
        if (app_) app_->focus_main();
    }
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        if (app_) app_->exit(code);
    }
    // Needs the guard to be owned by a shared_ptr (std::make_shared).
    std::shared_ptr<AppHandle> lasting() override { return shared_from_this(); }

private:
    mutable std::mutex mutex_;
    AppHandle* app_;  // nullptr once shut down
    std::string version_;
    std::optional<std::filesystem::path> log_dir_;
};

}  // namespace tw::shell
