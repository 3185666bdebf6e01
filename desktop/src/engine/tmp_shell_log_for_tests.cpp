// TEMPORARY: the shell's log writers for this branch's tests until the real ones are on main.
#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "lib/shell_log.h"

namespace tw::shell {
std::optional<std::filesystem::path> log_dir(const AppHandle& app) {
    auto d = app.app_log_dir();
    if (!d) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(*d, ec);
    if (ec) return std::nullopt;
    return d;
}
// Keeps one older copy, since rename replaces an existing ".1". Without force, a missing file or
// one of up to 1048576 bytes stays in place; with force the rename is tried regardless, and its
// failure is dropped.
void rotate_log(const std::filesystem::path& path, bool force) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec && !force) return;
    if (!ec && !force && size <= 1048576) return;
    std::filesystem::rename(path, path.string() + ".1", ec);
}
void shell_log(const AppHandle& app, const std::string& message) {
    auto d = log_dir(app);
    if (!d) return;
    auto p = *d / "shell.log";
    rotate_log(p, false);
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
    // The line is built whole and handed over in one write on an O_APPEND descriptor, so lines
    // from several threads go to the end instead of over each other.
    std::string line = std::string("[") + ts + "] " + message + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}
int open_engine_log(const AppHandle& app) {
    auto d = log_dir(app);
    if (!d) return -1;
    auto p = *d / "engine.log";
    rotate_log(p, true);
    // The caller owns the descriptor, or gets -1. O_TRUNC still empties the file when the rename
    // failed.
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}
}  // namespace tw::shell
