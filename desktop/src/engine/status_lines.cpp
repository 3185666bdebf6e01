/*
 * Turns the bytes of a descriptor into checked text lines, and one such line into its JSON value.
 * Each round waits for data or the deadline, reads a block, cuts it at line feeds and collects the
 * pieces in `pending`, which carries an unfinished line over to the next read. `overlong` marks a
 * line whose remaining bytes are thrown away until its line feed clears the mark.
 */
#include "engine/status_lines.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "engine/utf8_text.h"

namespace tw::shell {

namespace {

// Waits until `fd` can be read or the deadline passes; false at the deadline.
bool readable_before(int fd, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (!deadline) return true;
    for (;;) {
        // Rounded up, so 0.4 ms left becomes a 1 ms wait instead of counting as the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // The cap keeps the cast to int in range; a longer wait just takes more rounds.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // the read reports the failure
    }
}

}  // namespace

void read_output_lines(int fd, const std::function<bool(const std::string&)>& on_line, const OutputReading& options) {
    char buffer[8192];
    std::string pending;
    bool overlong = false;  // the current line passed the bound: its bytes are dropped up to its end
    auto deliver = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line)) return true;
        return on_line(line);
    };
    auto take = [&](const char* data, std::size_t size) {
        if (overlong) return;
        if (pending.size() + size <= kMaxOutputLine) {
            pending.append(data, size);
            return;
        }
        overlong = true;
        pending.clear();
        pending.shrink_to_fit();
        if (options.on_overlong) options.on_overlong();
    };
    for (;;) {
        // At the deadline an unfinished line in `pending` is dropped, unlike at the end of the
        // output.
        if (!readable_before(fd, options.deadline)) return;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::size_t start = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            if (buffer[i] != '\n') continue;
            take(buffer + start, i - start);
            start = i + 1;
            if (overlong) {
                overlong = false;
                continue;
            }
            if (!deliver(std::move(pending))) return;
            // A moved-from string has no specified content, so it is emptied before the next line.
            pending.clear();
        }
        take(buffer + start, static_cast<std::size_t>(n) - start);
    }
    if (!pending.empty() && !overlong) deliver(std::move(pending));
}

std::optional<nlohmann::json> status_line_value(const std::string& line) {
    if (line.size() < 4 || line.compare(0, 4, "@tw ") != 0) return std::nullopt;
    auto value = nlohmann::json::parse(line.begin() + 4, line.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace tw::shell
