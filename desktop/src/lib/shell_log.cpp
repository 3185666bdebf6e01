/*
 * Writes the shell's own log and prepares the engine's, both in a folder that is created on
 * demand. Each shell_log call finds the folder, moves an oversized file aside, opens the log,
 * appends one line and closes it, so no descriptor or lock is held between calls. The engine log
 * is moved aside at every opening instead, and its descriptor goes to the caller.
 */
#include "lib/shell_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

namespace tw::shell {
namespace {

constexpr std::uintmax_t kShellLogLimit = 1048576;  // bytes; a larger shell.log is moved aside

// Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years from 1 March 0000).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Counts from 1 March 0000, so that a leap day is the last day of its year. Day 0 becomes
    // 719468: era 4, year 369 of the era, day 306 of that year, which is 1 January of 1969 counted
    // from March; the last step makes it 1970.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

}  // namespace

std::string log_timestamp(std::int64_t unix_seconds) {
    if (unix_seconds < 0) unix_seconds = 0;
    const std::int64_t days = unix_seconds / 86400;
    const std::int64_t secs = unix_seconds % 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m, d,
                  static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    return buf;
}

std::optional<std::filesystem::path> log_dir(const AppHandle& app) {
    auto dir = app.app_log_dir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec || !std::filesystem::is_directory(*dir, ec)) return std::nullopt;
    return dir;
}

void rotate_log(const std::filesystem::path& path, bool force) {
    struct stat st {};
    const bool have = ::stat(path.c_str(), &st) == 0;
    if (!have && !force) return;
    // A file of exactly 1048576 bytes stays; one byte more moves it.
    if (have && !force && static_cast<std::uintmax_t>(st.st_size) <= kShellLogLimit) return;
    std::filesystem::path rotated = path;
    // The rename replaces an older ".1" file, so one earlier generation is kept.
    rotated += ".1";  // "shell.log" -> "shell.log.1"
    (void)::rename(path.c_str(), rotated.c_str());
}

void shell_log(const AppHandle& app, const std::string& message) {
    auto dir = log_dir(app);
    if (!dir) return;
    const std::filesystem::path path = *dir / "shell.log";
    rotate_log(path, false);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // One write per line, so lines of threads writing at once never interleave.
    const std::string line = "[" + log_timestamp(seconds) + "] " + message + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

int open_engine_log(const AppHandle& app) {
    auto dir = log_dir(app);
    if (!dir) return -1;
    const std::filesystem::path path = *dir / "engine.log";
    // Must come before the open, whose O_TRUNC would empty the previous run's log.
    rotate_log(path, true);
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

}  // namespace tw::shell
