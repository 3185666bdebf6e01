#pragma once
// What the shell's services need of the running application: its version, its
// log folder, the window `main` and the process. The web-view application layer
// implements it; tests of a service bring their own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tw::shell {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The package version as text ("0.4.448").
    virtual std::string package_version() const = 0;
    // The application log folder for the identifier (not created here); nothing
    // when it cannot be resolved.
    virtual std::optional<std::filesystem::path> app_log_dir() const = 0;

    // Emits one event with a JSON payload (text) to the window `main`. Any thread.
    virtual void emit_to_main(const std::string& event, const std::string& json_payload) = 0;
    // Window `main`: minimize; bring forward (leave the minimized state, show,
    // take focus). Any thread; failures are ignored.
    virtual void minimize_main() = 0;
    virtual void focus_main() = 0;

    // Ends the process with the code. Any thread.
    virtual void exit(int code) = 0;

    // The handle a thread keeps when it may outlive the application (an engine
    // run goes on after the shell has closed). An application that can end
    // before such threads answers one whose calls are ignored once it has shut
    // down. This default hands out the handle itself, unowned: for handles that
    // outlive every thread they are given to.
    virtual std::shared_ptr<AppHandle> lasting() { return std::shared_ptr<AppHandle>(std::shared_ptr<void>(), this); }
};

}  // namespace tw::shell
