#pragma once
// shell.log and engine.log in the application log folder. Logging never fails
// towards its callers: every error on the way is swallowed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/log_text.h"
#include "lib/app_handle.h"

namespace tw::shell {

// The log folder, created with its missing parents; nothing when that fails.
std::optional<std::filesystem::path> log_dir(const AppHandle& app);
// Appends "[YYYY-MM-DD HH:MM:SS] message\n" (UTC) to shell.log. Any thread.
void shell_log(const AppHandle& app, const std::string& message);
// Moves `path` to its ".1" name when forced, or when it exceeds 1 MiB.
void rotate_log(const std::filesystem::path& path, bool force);
// engine.log, freshly rotated and opened for writing: a file descriptor the
// caller owns, or -1.
int open_engine_log(const AppHandle& app);

// Text from outside the shell (addresses a page asked for) goes into a log
// line escaped as the engine escapes it, so it never starts a line of its own.
using tw::escape_log_text;

// "YYYY-MM-DD HH:MM:SS" (UTC) for whole seconds since the Unix epoch; a time
// before the epoch reads as the epoch itself.
std::string log_timestamp(std::int64_t unix_seconds);

}  // namespace tw::shell
