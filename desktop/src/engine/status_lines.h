#pragma once
// Reading the engine's standard output: lines ending at a line feed (a carriage
// return before it dropped), and the status lines among them, "@tw " followed
// by one JSON value.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tw::shell {

// Reads `fd` through an 8192-byte buffer and hands each complete line to
// `on_line` (also a last line without a line feed at the end of the output)
// until the output ends, a read fails or `on_line` answers false. A line that is
// not valid UTF-8 is skipped and reading goes on: a lost line must not cost the
// lines after it. Does not close `fd`.
void read_output_lines(int fd, const std::function<bool(const std::string&)>& on_line);

// The value of a status line; nothing for a line without the prefix or whose
// rest is not exactly one JSON value (blanks around it allowed).
std::optional<nlohmann::json> status_line_value(const std::string& line);

}  // namespace tw::shell
