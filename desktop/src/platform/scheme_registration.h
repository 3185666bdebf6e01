#pragma once
// Registers the shell as the current user's handler of its link schemes: a desktop
// file in the user's applications folder whose Exec line passes the link as the
// single argument (%u), made the scheme's default handler through GIO.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tw::shell {

// The file name of the per-user desktop file for the scheme handler.
inline constexpr const char* kSchemeHandlerDesktopFile = "tarnwhistle-url-handler.desktop";

// The desktop file's text for `program` (an absolute path) handling `schemes`;
// nothing when the path cannot be written in an Exec line (a line break).
std::optional<std::string> scheme_handler_desktop_entry(const std::filesystem::path& program,
                                                        const std::vector<std::string>& schemes);

// $XDG_DATA_HOME/applications (default ~/.local/share/applications).
std::optional<std::filesystem::path> user_applications_dir();

// Writes the desktop file (replacing it atomically) and makes it the default
// handler of x-scheme-handler/<scheme> for each scheme. Done at every start,
// so a moved program is found again. Returns the error text on failure.
std::optional<std::string> register_scheme_handler(const std::filesystem::path& program,
                                                   const std::vector<std::string>& schemes);

}  // namespace tw::shell
