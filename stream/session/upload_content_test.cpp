/*
 * Pins down the exact output of the upload builder and its helpers. The UploadContent tests build
 * a snapshot by hand, run it through build_upload_content() and split the result back into lines,
 * so positions and counts can be compared one by one. The others call the helpers directly with
 * budgets chosen to land on or next to a limit, or with tables of inputs. Many expected values
 * follow from byte arithmetic, so a change to a fixed text, such as the truncation prefix, moves
 * them.
 */
#include "session/upload_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

// These two lines cost 2 of the line budget, and their lengths plus one feed each come off the
// byte budget, so changing them shifts the limits in the tests below.
const std::vector<std::string> kHeader = {"# header one", "# session s1 ended: r (exit 0)"};

// Both ends are included, so numbered(10001, 50000) gives 40000 lines.
std::vector<std::string> numbered(std::size_t from, std::size_t to, const std::string& prefix = "line ") {
    std::vector<std::string> v;
    for (std::size_t i = from; i <= to; ++i) v.push_back(prefix + std::to_string(i));
    return v;
}

// A text that ends in a line feed yields one more, empty, line at the end, so the size checks
// below also prove that the content has no trailing feed.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        // For the last line nl is npos and the count becomes huge; substr() limits it to the end
        // of the text.
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) return out;
        start = nl + 1;
    }
}

// With an empty head and nothing omitted there is no marker: 2 header lines + 1000 tail lines =
// 1002.
TEST(UploadContent, CompleteRingIsHeaderAndEveryLine) {
    LogRingSnapshot snap;
    snap.tail = numbered(1, 1000);
    const UploadContent c = build_upload_content(snap, kHeader, "s1", "session ended", UploadLimits{});
    const std::vector<std::string> lines = split_lines(c.content);
    ASSERT_EQ(lines.size(), 1002u);
    EXPECT_EQ(lines[0], kHeader[0]);
    EXPECT_EQ(lines[1], kHeader[1]);
    EXPECT_EQ(lines[2], "line 1");
    EXPECT_EQ(lines[1001], "line 1000");
    EXPECT_FALSE(c.truncated);
    EXPECT_EQ(c.tail_lines, 1002u);
    EXPECT_EQ(c.tail_bytes, c.content.size());
    EXPECT_EQ(c.summary, "session s1 ended: session ended");
    EXPECT_EQ(c.level, "info");
}

// The default limits leave 45000 - 1502 - 1 = 43497 lines for the tail, so all 40000 fit and the
// marker reports only the 8500 that the ring lost.
TEST(UploadContent, LostMiddleGetsMarkerAndTruncated) {
    LogRingSnapshot snap;
    snap.head = numbered(1, 1500);
    snap.tail = numbered(10001, 50000);
    snap.omitted = 8500;
    const UploadContent c = build_upload_content(snap, kHeader, "s1", "x", UploadLimits{});
    const std::vector<std::string> lines = split_lines(c.content);
    ASSERT_EQ(lines.size(), 2u + 1500u + 1u + 40000u);
    EXPECT_EQ(lines[2], "line 1");
    EXPECT_EQ(lines[1501], "line 1500");
    EXPECT_EQ(lines[1502], "[... 8500 line(s) in the middle of the session omitted ...]");
    EXPECT_EQ(lines[1503], "line 10001");
    EXPECT_EQ(lines.back(), "line 50000");
    EXPECT_TRUE(c.truncated);
    EXPECT_EQ(c.tail_lines, lines.size());
}

TEST(UploadContent, ByteBudgetCutsOldestTailWithoutMarker) {
    LogRingSnapshot snap;
    snap.tail = numbered(1, 100, "0123456789 ");  // 13 or 14 bytes each
    UploadLimits limits;
    // Header: 13 + 30 bytes with line feeds = 43; 43 + 128 + budget.
    const std::uint64_t prefix = kHeader[0].size() + 1 + kHeader[1].size() + 1;
    // The tail budget is thus 33 bytes: 14 + 14 = 28 fit, and a third line would make 42.
    limits.bytes = prefix + 128 + 33;  // "... 100" (14), then "... 99" with its feed (14); "... 98" would need 14 more
    const UploadContent c = build_upload_content(snap, kHeader, "s1", "x", limits);
    const std::vector<std::string> lines = split_lines(c.content);
    ASSERT_EQ(lines.size(), 2u + 2u);
    EXPECT_EQ(lines[2], "0123456789 99");
    EXPECT_EQ(lines[3], "0123456789 100");
    EXPECT_TRUE(c.truncated);
    // Lines were dropped, yet no marker appears because the head is empty.
    EXPECT_EQ(c.content.find("omitted"), std::string::npos);
}

TEST(UploadContent, LineBudgetKeepsNewest) {
    LogRingSnapshot snap;
    snap.tail = numbered(1, 50);
    UploadLimits limits;
    // The spare line is held back for a marker even though none is written here, so the content
    // ends up with 12 lines and not 13.
    limits.lines = 2 + 1 + 10;  // header 2, one spare, 10 tail lines
    const UploadContent c = build_upload_content(snap, kHeader, "s1", "x", limits);
    const std::vector<std::string> lines = split_lines(c.content);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[2], "line 41");
    EXPECT_TRUE(c.truncated);
    EXPECT_EQ(c.tail_lines, 12u);
}

TEST(UploadContent, SecretsAreRedactedInEveryPart) {
    LogRingSnapshot snap;
    // The CR LF at the end is part of the test: the check below expects a single line feed right
    // after the redacted value.
    snap.head = {"[i] [info] token=headsecret\r\n"};
    snap.tail = {"Authorization: Bearer abcdefghijklmnop", "{\"access_token\":\"zzz\"}"};
    snap.omitted = 1;
    // Header lines come from the caller and not from the ring, and have to be redacted as well.
    const std::vector<std::string> header = {"# session ended: password=hunter2"};
    const UploadContent c = build_upload_content(snap, header, "s1", "x", UploadLimits{});
    for (const char* secret : {"headsecret", "abcdefghijklmnop", "zzz", "hunter2"})
        EXPECT_EQ(c.content.find(secret), std::string::npos) << secret << " in " << c.content;
    EXPECT_NE(c.content.find("[i] [info] token=[REDACTED]\n"), std::string::npos) << c.content;
    EXPECT_NE(c.content.find("Authorization: Bearer [REDACTED]"), std::string::npos);
    EXPECT_NE(c.content.find("{\"access_token\":\"[REDACTED]\"}"), std::string::npos);
}

TEST(TailContent, SingleLongNewestLineIsSentAsItsEnd) {
    const std::string line = "begin-" + std::string(100, 'x') + "-end";
    // The line has 110 bytes. Of the 40 allowed, 15 go to the prefix and 25 to the end of the
    // line; "older" is not tried once the newest line has been cut.
    const TailContent t = build_tail_content({"older", line}, "s", "r", 40, 100);
    EXPECT_EQ(t.text, "[...truncated] " + line.substr(line.size() - 25));
    EXPECT_EQ(t.lines, 1u);
    EXPECT_TRUE(t.truncated);
    // Below 24 bytes of budget only the end itself.
    const TailContent small = build_tail_content({line}, "s", "r", 10, 100);
    EXPECT_EQ(small.text, line.substr(line.size() - 10));
}

TEST(TailContent, CutNeverSplitsACharacter) {
    // "é" is two bytes; a budget that would start inside one moves past it.
    const std::string line = std::string(30, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9";
    // The line has 36 bytes, so keeping 5 would start at byte 31, the second half of the first é.
    // The start moves to 32 and 4 bytes remain.
    const TailContent t = build_tail_content({line}, "s", "r", 5, 100);
    EXPECT_EQ(t.text, "\xc3\xa9\xc3\xa9");
}

TEST(TailContent, ExactFitStopsAsTruncated) {
    // "bbb" uses up the 3 bytes exactly, which ends the walk before "aaa" is looked at.
    const TailContent t = build_tail_content({"aaa", "bbb"}, "s", "r", 3, 100);
    EXPECT_EQ(t.text, "bbb");
    EXPECT_TRUE(t.truncated);
    // Both lines and the feed between them need 7 bytes, well under the budget, so the walk
    // reaches the oldest line and nothing is marked as cut.
    const TailContent all = build_tail_content({"aaa", "bbb"}, "s", "r", 100, 100);
    EXPECT_EQ(all.text, "aaa\nbbb");
    EXPECT_FALSE(all.truncated);
    // A line budget of 0 takes nothing but still reports truncation, because a line was waiting.
    const TailContent none = build_tail_content({"aaa"}, "s", "r", 100, 0);
    EXPECT_EQ(none.text, "");
    EXPECT_TRUE(none.truncated);
}

TEST(UploadSummary, ReasonAndCut) {
    EXPECT_EQ(make_upload_summary("abc", ""), "session abc ended: unknown");
    // The reason is redacted like a log line, with the key kept and only the value replaced.
    EXPECT_EQ(make_upload_summary("abc", "token=x1"), "session abc ended: token=[REDACTED]");
    // "session id ended: " is 18 bytes; 181 more put a two-byte character across byte 200,
    // so the cut moves back to its start.
    const std::string reason = std::string(171, 'r') + std::string(10, '\0') + "\xd0\x96\xd0\x96\xd0\x96";
    const std::string s = make_upload_summary("id", reason);
    EXPECT_EQ(s.size(), 199u);
    EXPECT_EQ(s.back(), '?');  // the NUL bytes became '?'
    EXPECT_EQ(s.find('\0'), std::string::npos);
    // 18 + 180 + 2 = 200 bytes, exactly the limit, so the last character stays whole and nothing
    // is cut.
    const std::string fits = make_upload_summary("id", std::string(180, 'r') + "\xd0\x96");
    EXPECT_EQ(fits.size(), 200u);
    EXPECT_EQ(fits.substr(198), "\xd0\x96");
}

// One row of the table below: the lines to scan and the level expected from them.
struct LevelCase {
    std::vector<std::string> lines;
    const char* level;
};

// Covers how a group is found as well as the ranking: timestamps and "[t]" are passed over,
// decoration is trimmed, and the highest level wins across lines but not within one. Debug and
// trace lines alone still give "info".
TEST(HighestLogLevel, Table) {
    const std::vector<LevelCase> cases = {
        {{"[2026-01-01 10:00:00.123] [warning] [7] x"}, "warning"},
        {{"[a very long bracket group] [error]"}, "error"},
        {{"[this group is far too long] x"}, "info"},
        {{"[2026-01-01 10:00:00.123] [warning] [1] a", "[t] [critical] b", "[t] [error] c"}, "critical"},
        {{"[t] [debug] a", "[t] [trace] b"}, "info"},
        {{"no brackets at all"}, "info"},
        {{"[x"}, "info"},
        {{"[ERR] upper case"}, "error"},
        {{"[\"fatal\"]"}, "critical"},
        {{"[ (warn): ]"}, "warning"},
        // Only the first recognised group counts.
        {{"[info] [critical]"}, "info"},
        {{}, "info"},
    };
    for (const LevelCase& c : cases) {
        // Each row runs once as the tail and once as the head, since both must be scanned alike.
        EXPECT_EQ(highest_log_level({}, c.lines), c.level) << (c.lines.empty() ? "" : c.lines[0]);
        EXPECT_EQ(highest_log_level(c.lines, {}), c.level);
    }
}

TEST(ParseLogLevel, Words) {
    EXPECT_EQ(parse_log_level("information"), 1);
    EXPECT_EQ(parse_log_level("Warn"), 2);
    EXPECT_EQ(parse_log_level("crit"), 4);
    // The quotes are trimmed before the comparison, so 0 here means debug was recognised; an
    // unknown word gives nullopt, which is distinct from 0.
    EXPECT_EQ(parse_log_level("'debug'"), 0);
    EXPECT_EQ(parse_log_level("notice"), std::nullopt);
    EXPECT_EQ(parse_log_level(""), std::nullopt);
}

TEST(SanitizeUtf8, Table) {
    // Each byte of a broken sequence gets its own '?', as the continuation bytes left behind start
    // nothing either: ED A0 80 gives three. A valid character next to a broken one must survive
    // unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"\xc3\x28", "?("},
        {"ab\xe2\x82", "ab??"},
        {"\xc0\xaf", "??"},                  // overlong lead
        {"\xe0\x80\xaf", "???"},             // overlong three-byte form
        {"\xed\xa0\x80", "???"},             // surrogate
        {"\xf4\x90\x80\x80", "????"},        // above U+10FFFF
        {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
        {"\xff", "?"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_utf8(in), out);
    // The explicit length of 4 keeps both NUL bytes; a string built from the bare literal would
    // end at the first.
    EXPECT_EQ(replace_nul_bytes(std::string("a\0b\0", 4)), "a?b?");
}

}  // namespace
}  // namespace tw
