#pragma once
// What the session log upload sends: the engine log's head and tail from the
// log ring, redacted, repaired to valid UTF-8 and cut to the upload's limits,
// with a short summary of how the session ended and its highest log level.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/log_ring.h"

namespace tw {

struct UploadLimits {
    std::uint64_t bytes = 1945600;  // 1900 KiB of content
    std::uint64_t lines = 45000;
};

inline constexpr std::size_t kUploadSummaryBytes = 200;

struct UploadContent {
    std::string content;
    std::string level = "info";
    std::string summary;
    std::uint64_t tail_lines = 0;  // lines of the content
    std::uint64_t tail_bytes = 0;  // bytes of the content
    bool truncated = false;
};

struct TailContent {
    std::string text;         // the lines taken, oldest first, joined with '\n'
    std::uint64_t lines = 0;  // lines taken (a cut line included)
    std::string summary;
    bool truncated = false;
};

// Header lines first, then the ring's head, a marker for the lines the ring
// lost, and as much of the tail as the remaining budgets allow, newest kept.
UploadContent build_upload_content(const LogRingSnapshot& snapshot, const std::vector<std::string>& header_lines,
                                   std::string_view session_id, std::string_view reason, const UploadLimits& limits);

// The newest lines that fit `byte_budget` and `line_budget`; a single newest
// line that does not fit is sent as its end.
TailContent build_tail_content(const std::vector<std::string>& lines, std::string_view session_id,
                               std::string_view reason, std::uint64_t byte_budget, std::uint64_t line_budget);

// "session <id> ended: <reason>" (reason "unknown" when empty), redacted, at most 200 bytes.
std::string make_upload_summary(std::string_view session_id, std::string_view reason);

// "critical", "error", "warning" or "info": the highest level named in the lines.
std::string highest_log_level(const std::vector<std::string>& head, const std::vector<std::string>& tail);

// 0 trace/debug, 1 info, 2 warn, 3 error, 4 critical; nothing for other words.
std::optional<int> parse_log_level(std::string_view word);

// Valid UTF-8 unchanged; otherwise every byte that is not part of a valid sequence becomes '?'.
std::string sanitize_utf8(std::string_view text);

// Every NUL byte becomes '?'.
std::string replace_nul_bytes(std::string_view text);

}  // namespace tw
