#pragma once
// The shell as the updater's tests see it: the version the test packages carry,
// a log folder of the test's choosing, and a window that ignores every request.
// How the shell ends is each test's own.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "updater/updater.h"

namespace tw::shell::testing {

class LoggedApp : public AppHandle {
public:
    explicit LoggedApp(std::filesystem::path logs) : logs_(std::move(logs)) {}
    std::string package_version() const override { return "0.4.448"; }
    std::optional<std::filesystem::path> app_log_dir() const override { return logs_; }
    void emit_to_main(const std::string&, const std::string&) override {}
    void minimize_main() override {}
    void focus_main() override {}

protected:
    std::filesystem::path logs_;
};

}  // namespace tw::shell::testing
