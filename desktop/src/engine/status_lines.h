#pragma once
// Reading the engine's standard output: lines ending at a line feed (a carriage
// return before it dropped), and the status lines among them, "@tw " followed
// by one JSON value.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tw::shell {

// Upper bound of one line; the engine's status lines are far smaller.
inline constexpr std::size_t kMaxOutputLine = 65536;

struct OutputReading {
    // Called once for each line dropped for being longer than kMaxOutputLine.
    std::function<void()> on_overlong;
    // Reading ends here even when the output has not (a child of the engine
    // may hold it open after the engine itself has ended).
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Reads `fd` through an 8192-byte buffer and hands each complete line to
// `on_line` (also a last line without a line feed at the end of the output)
// until the output ends, a read fails, the deadline passes or `on_line` answers
// false. A line that is not valid UTF-8, or longer than kMaxOutputLine, is
// skipped and reading goes on: a lost line must not cost the lines after it, and
// an endless line must not cost all memory. Does not close `fd`.
void read_output_lines(int fd, const std::function<bool(const std::string&)>& on_line,
                       const OutputReading& options = {});

// The value of a status line; nothing for a line without the prefix or whose
// rest is not exactly one JSON value (blanks around it allowed).
std::optional<nlohmann::json> status_line_value(const std::string& line);

}  // namespace tw::shell
