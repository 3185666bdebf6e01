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
// nothing when the path cannot be written in an Exec line (a line break). A
// path of letters, digits and "/._-+,@" stands bare; any other is quoted.
// Where no desktop environment runs, xdg-open runs the Exec line itself and
// cannot run a quoted program.
std::optional<std::string> scheme_handler_desktop_entry(const std::filesystem::path& program,
                                                        const std::vector<std::string>& schemes);

// $XDG_DATA_HOME/applications (default ~/.local/share/applications).
std::optional<std::filesystem::path> user_applications_dir();

// $XDG_DATA_HOME/tarnwhistle/tarnwhistle-desktop: the link to the program that
// the Exec line names when the program's own path would need quotes.
std::optional<std::filesystem::path> scheme_handler_program_link();

// Writes the desktop file (replacing it atomically) and makes it the default
// handler of x-scheme-handler/<scheme> for each scheme; a program path that
// cannot stand bare in the Exec line is named through the link above (pointed
// at the program anew). Done at every start, so a moved program is found
// again. Returns the error text on failure.
std::optional<std::string> register_scheme_handler(const std::filesystem::path& program,
                                                   const std::vector<std::string>& schemes);

}  // namespace tw::shell
