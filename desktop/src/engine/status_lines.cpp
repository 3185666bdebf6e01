#include "engine/status_lines.h"

#include <errno.h>
#include <unistd.h>

#include "engine/utf8_text.h"

namespace tw::shell {

void read_output_lines(int fd, const std::function<bool(const std::string&)>& on_line) {
    char buffer[8192];
    std::string pending;
    auto deliver = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line)) return true;
        return on_line(line);
    };
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::size_t start = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            if (buffer[i] != '\n') continue;
            pending.append(buffer + start, i - start);
            start = i + 1;
            if (!deliver(std::move(pending))) return;
            pending.clear();
        }
        pending.append(buffer + start, static_cast<std::size_t>(n) - start);
    }
    if (!pending.empty()) deliver(std::move(pending));
}

std::optional<nlohmann::json> status_line_value(const std::string& line) {
    if (line.size() < 4 || line.compare(0, 4, "@tw ") != 0) return std::nullopt;
    auto value = nlohmann::json::parse(line.begin() + 4, line.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace tw::shell
