#pragma once
// The shell's start: `run` assembles the application and runs its event loop;
// `app_setup` logs the start and opens the window `main` with the page globals.
#include <optional>
#include <string>
#include <vector>

#include "platform/web_app.h"

namespace tw::shell {

// Builds and runs the application; the program's exit code.
int run(int argc, char** argv);

// The setup hook: start line, window `main`. An error text is fatal.
std::optional<std::string> app_setup(App& app);

// The `site origin` setting without trailing "/".
std::string app_base_url();
// Strips every trailing "/" (none, one or several).
std::string trim_trailing_slashes(std::string url);

// "/app/session?autoplay=1" when an argument after the program path is a session
// link, else "/app".
std::string initial_app_path(const std::vector<std::string>& args);

// "window.__TW_APP_URL__ = <json>; window.__TW_APP_PATH__ = <json>;"
std::string page_globals_script(const std::string& base_url, const std::string& start_path);
// A text as a JSON string: quotes, backslash and control characters escaped, "/" kept.
std::string json_string(const std::string& text);

}  // namespace tw::shell
