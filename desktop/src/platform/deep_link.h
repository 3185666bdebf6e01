#pragma once
// The deep-link layer: registers the shell's link schemes with the desktop for
// the current user, and turns a launch's single link argument into an
// opened-URL notification (a JSON array of URL texts) for its listeners.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw::shell {

class DeepLinks {
public:
    using Listener = std::function<void(const std::string& payload)>;

    DeepLinks() = default;
    explicit DeepLinks(std::vector<std::string> schemes);

    // Set once while the application is built, before any link arrives.
    void set_schemes(std::vector<std::string> schemes);
    std::vector<std::string> schemes() const;

    // Writes the per-user desktop file for `program` and makes it the default
    // handler of every scheme. The first error's text, or nothing.
    std::optional<std::string> register_schemes(const std::filesystem::path& program) const;

    void subscribe(Listener listener);

    // Looks only at an argument list with exactly one argument after the
    // program path; when it is a URL of one of the schemes it becomes the
    // current link and the listeners get ["<url>"]. True when it did.
    bool handle_arguments(const std::vector<std::string>& args);

    // The last link seen, as given (may carry a token: never log it).
    std::optional<std::string> current_link() const;

private:
    std::vector<std::string> schemes_;
    mutable std::mutex mutex_;
    std::vector<Listener> listeners_;
    std::optional<std::string> current_;
};

}  // namespace tw::shell
