/*
 * Builds the text of a session log upload from a log ring snapshot. Each line is first redacted,
 * repaired to valid UTF-8 and freed of NUL bytes; sizes are measured only after that, since
 * cleaning can change a line's length. build_upload_content() lays down the header and head lines,
 * gives what is left of the limits to build_tail_content(), which picks lines from the newest
 * backwards, and then joins the parts with a marker for the gap. The level is read from the raw
 * snapshot instead, so lines dropped for space still count.
 */
#include "session/upload_content.h"

#include <algorithm>

#include "session/redact_secrets.h"

namespace tw {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid sequence starting at `i`, or 0 when the byte there starts none.
std::size_t valid_sequence(std::string_view t, std::size_t i) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the ASCII
    // test below.
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) return 1;
    std::size_t need = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms; leads above 0xF4
    // would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        value = c & 0x1F;
        minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        value = c & 0x0F;
        minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        value = c & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // The last continuation byte sits at i + need and must exist. In "ab\xe2\x82" the lead at 2
    // needs index 4 of a 4-byte text, so it starts nothing.
    if (i + need >= t.size()) return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        const unsigned char cc = static_cast<unsigned char>(t[i + k]);
        if (!is_continuation(cc)) return 0;
        value = (value << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone does not show: E0 80 AF decodes to 0x2F, below the 0x800
    // minimum of its length; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    return need + 1;
}

bool is_valid_utf8(std::string_view t) {
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t n = valid_sequence(t, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Redaction, UTF-8 repair and NUL replacement, the same for every uploaded line.
std::string clean_line(std::string_view line) { return replace_nul_bytes(sanitize_utf8(redact_secrets(line))); }

// Takes off a whole run of trailing CR and LF. The callers add their own line feeds, so one left
// here would produce blank lines and upset the line count.
void strip_line_ends(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

// Folds ASCII letters only and so does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The first recognised bracketed level of a line.
std::optional<int> line_level(std::string_view line) {
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = line.find('[', pos);
        // A group needs at least one character and the closing bracket, so "[x" ends the search
        // here.
        if (open == std::string_view::npos || line.size() - open - 1 < 2) return std::nullopt;
        const std::size_t close = line.find(']', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view group = line.substr(open + 1, close - open - 1);
        // The longest level name has 11 characters, which leaves some room for quotes or spaces
        // around it. Longer groups such as timestamps are passed over and the search goes on
        // behind them: "[a very long bracket group] [error]" gives 3.
        if (group.size() <= 15) {
            if (const auto level = parse_log_level(group)) return level;
        }
        pos = close + 1;
    }
}

}  // namespace

std::string sanitize_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = valid_sequence(text, i);
        if (n == 0) {
            // Moves on by a single byte, because the next one may start a valid character: C3 28
            // becomes "?(" and keeps the parenthesis.
            out.push_back('?');
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string replace_nul_bytes(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\0', '?');
    return out;
}

// Strips quotes, brackets and punctuation from both ends, then compares the whole remaining word
// without regard to case. " (warn): " gives 2; "notice" or a word with nothing left gives nullopt.
std::optional<int> parse_log_level(std::string_view word) {
    const auto leading = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '(' || c == '[' || c == '\''; };
    const auto trailing = [](char c) {
        return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == ')' || c == ',' || c == ':' || c == ']';
    };
    while (!word.empty() && leading(word.front())) word.remove_prefix(1);
    while (!word.empty() && trailing(word.back())) word.remove_suffix(1);
    struct Name {
        std::string_view name;
        int level;
    };
    static constexpr Name kNames[] = {
        {"trace", 0}, {"debug", 0},   {"info", 1},     {"information", 1}, {"warn", 2},
        {"warning", 2}, {"err", 3},   {"error", 3},    {"crit", 4},        {"critical", 4},
        {"fatal", 4},
    };
    for (const Name& n : kNames)
        if (equals_ignore_case(word, n.name)) return n.level;
    return std::nullopt;
}

std::string highest_log_level(const std::vector<std::string>& head, const std::vector<std::string>& tail) {
    // Starting at 0 makes "info" the answer when no line names a level; levels 0 and 1 both end in
    // the default branch.
    int highest = 0;
    for (const auto* lines : {&head, &tail})
        for (const std::string& line : *lines)
            if (const auto level = line_level(line)) highest = std::max(highest, *level);
    switch (highest) {
        case 4: return "critical";
        case 3: return "error";
        case 2: return "warning";
        default: return "info";
    }
}

std::string make_upload_summary(std::string_view session_id, std::string_view reason) {
    std::string text = "session ";
    text.append(session_id).append(" ended: ").append(reason.empty() ? std::string_view("unknown") : reason);
    // Cleaned after assembly, so the id and the reason are both covered, and before the cut, so
    // the limit applies to the final bytes and the text is valid UTF-8 when it is cut.
    text = clean_line(text);
    if (text.size() > kUploadSummaryBytes) {
        // text[cut] is the first byte to be dropped. If it continues a character, the cut moves
        // back to that character's lead: a two-byte character at bytes 199 and 200 leaves 199
        // bytes.
        std::size_t cut = kUploadSummaryBytes;
        while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
        text.resize(cut);
    }
    return text;
}

TailContent build_tail_content(const std::vector<std::string>& lines, std::string_view session_id,
                               std::string_view reason, std::uint64_t byte_budget, std::uint64_t line_budget) {
    TailContent result;
    result.summary = make_upload_summary(session_id, reason);

    std::vector<std::string> taken;  // newest first
    std::uint64_t sum = 0;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        // Tested with a line still in hand, so running out of lines exactly at the budget does not
        // count as truncation.
        if (taken.size() >= line_budget) {
            result.truncated = true;
            break;
        }
        std::string line = clean_line(*it);
        strip_line_ends(line);
        // Each line after the first taken costs one more byte for the line feed that joins it.
        const std::uint64_t add = line.size() + (taken.empty() ? 0 : 1);
        if (sum + add <= byte_budget) {
            taken.push_back(std::move(line));
            sum += add;
            // An exact fit ends the walk and sets truncated without looking whether older lines
            // remain.
            if (sum == byte_budget) {
                result.truncated = true;
                break;
            }
            continue;
        }
        // Only the newest line may be cut. An older one that does not fit is dropped whole and
        // ends the walk even if a shorter one lies behind it, so the lines taken have no gaps.
        if (taken.empty() && byte_budget > 0) {
            // Only the end of the newest line fits; never split a character.
            const std::size_t keep = byte_budget < 24 ? byte_budget : byte_budget - 15;
            std::size_t start = line.size() - keep;
            while (start < line.size() && is_continuation(static_cast<unsigned char>(line[start]))) ++start;
            std::string cut = byte_budget < 24 ? std::string() : std::string("[...truncated] ");
            cut.append(line, start, std::string::npos);
            taken.push_back(std::move(cut));
        }
        result.truncated = true;
        break;
    }

    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        if (it != taken.rbegin()) result.text.push_back('\n');
        result.text.append(*it);
    }
    result.lines = taken.size();
    return result;
}

UploadContent build_upload_content(const LogRingSnapshot& snapshot, const std::vector<std::string>& header_lines,
                                   std::string_view session_id, std::string_view reason, const UploadLimits& limits) {
    std::vector<std::string> prefix;
    prefix.reserve(header_lines.size() + snapshot.head.size());
    for (const std::string& line : header_lines) prefix.push_back(clean_line(line));
    for (const std::string& line : snapshot.head) {
        std::string cleaned = clean_line(line);
        strip_line_ends(cleaned);
        prefix.push_back(std::move(cleaned));
    }

    std::uint64_t prefix_bytes = 0;
    for (const std::string& line : prefix) prefix_bytes += line.size() + 1;
    // Written as a comparison of sums because unsigned subtraction would wrap when the prefix
    // alone exceeds the limit; the tail then gets 0. The marker needs at most 76 bytes, even with
    // a 20-digit count, and fits in the 128 held back. The line budget below reserves one line for
    // it in the same way.
    const std::uint64_t byte_budget = prefix_bytes + 128 < limits.bytes ? limits.bytes - prefix_bytes - 128 : 0;
    const std::uint64_t prefix_lines = prefix.size();
    const std::uint64_t line_budget = prefix_lines + 1 < limits.lines ? limits.lines - prefix_lines - 1 : 0;

    const TailContent tail = build_tail_content(snapshot.tail, session_id, reason, byte_budget, line_budget);

    UploadContent result;
    result.summary = tail.summary;
    // Lines the ring itself lost count as truncation too, even when the whole tail fits.
    result.truncated = tail.truncated || snapshot.omitted != 0;
    result.level = highest_log_level(snapshot.head, snapshot.tail);

    for (const std::string& line : prefix) result.content.append(line).push_back('\n');
    bool marker = false;
    if (!snapshot.head.empty()) {
        const std::uint64_t tail_count = snapshot.tail.size();
        // Lines lost by the ring plus tail lines that did not fit: 40000 + 8500 - 40000 = 8500
        // when the whole tail was taken. A newest line sent only as its end counts as taken. With
        // an empty head no marker is written, and only `truncated` tells of the loss.
        const std::uint64_t missing = tail_count + snapshot.omitted - std::min<std::uint64_t>(tail.lines, tail_count);
        if (missing != 0) {
            result.content.append("[... ").append(std::to_string(missing)).append(
                " line(s) in the middle of the session omitted ...]\n");
            marker = true;
        }
    }
    result.content.append(tail.text);
    // With no tail text the content ends in the feed of the last prefix line or of the marker,
    // which is removed here.
    if (!result.content.empty() && result.content.back() == '\n') result.content.pop_back();

    // Despite the names, both figures cover the whole content: header, head, marker and tail.
    result.tail_lines = prefix_lines + (marker ? 1 : 0) + tail.lines;
    result.tail_bytes = result.content.size();
    return result;
}

}  // namespace tw
