#pragma once
// An application handle for component tests of the shell's services: a log
// folder of the test's own, and a record of what the services asked of the
// window `main` (events, minimize, focus) in the order they asked.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_handle.h"
#include "tests/support/fake_engine_folder.h"

namespace tw::test {

class RecordingApp : public shell::AppHandle {
public:
    explicit RecordingApp(std::filesystem::path log_folder) : log_folder_(std::move(log_folder)) {}

    std::string package_version() const override { return "0.4.448"; }
    std::optional<std::filesystem::path> app_log_dir() const override { return log_folder_; }
    void emit_to_main(const std::string& event, const std::string& json_payload) override {
        add(event + " " + json_payload);
    }
    void minimize_main() override { add("minimize"); }
    void focus_main() override { add("focus"); }
    void exit(int code) override { add("exit " + std::to_string(code)); }

    // Everything asked so far: "stream://event {json}", "minimize", "focus".
    std::vector<std::string> actions() const {
        std::lock_guard lock(mutex_);
        return actions_;
    }
    // Waits until an action equal to `action` has been recorded.
    bool wait_for(const std::string& action, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& a : actions_)
                if (a == action) return true;
            return false;
        });
    }
    // The payloads of the "stream://event" events, in order.
    std::vector<nlohmann::json> stream_events() const {
        std::vector<nlohmann::json> out;
        for (const auto& a : actions())
            if (a.rfind("stream://event ", 0) == 0) out.push_back(nlohmann::json::parse(a.substr(15)));
        return out;
    }
    const std::filesystem::path& log_folder() const { return log_folder_; }
    std::string shell_log_text() const { return read_whole_file(log_folder_ / "shell.log"); }

private:
    void add(std::string a) {
        std::lock_guard lock(mutex_);
        actions_.push_back(std::move(a));
        changed_.notify_all();
    }
    std::filesystem::path log_folder_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> actions_;
};

}  // namespace tw::test
