#pragma once
// Text from outside the engine (agent, service and relay error texts, links)
// goes into log lines escaped, so it can never start a new line on standard
// output, where the status lines travel.
#include <string>
#include <string_view>

namespace tw {

// Control characters (below 0x20, and 0x7f) become "\n", "\r", "\t" or "\xNN";
// a backslash stays as it is. Everything else, UTF-8 included, is kept.
std::string escape_log_text(std::string_view text);

}  // namespace tw
