/*
 * Runs escape_log_text over a table of inputs and expected outputs, and checks that no raw line
 * break is left in any result.
 */
#include "common/log_text.h"

#include <gtest/gtest.h>

namespace tw {

TEST(LogText, ControlCharactersAreEscapedAndTheRestKept) {
    // The members are std::string so that the NUL row, built with an explicit length of 5, keeps
    // the bytes after its NUL.
    const struct { std::string in; std::string out; } table[] = {
        {"plain text", "plain text"},
        {"line\n@tw {\"event\":\"ended\",\"code\":0}", "line\\n@tw {\"event\":\"ended\",\"code\":0}"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xd0\xbf", "caf\xc3\xa9 \xd0\xbf"},
        {"back\\slash", "back\\slash"},
        {"", ""},
    };
    for (const auto& row : table) {
        const auto escaped = escape_log_text(row.in);
        EXPECT_EQ(escaped, row.out);
        EXPECT_EQ(escaped.find('\n'), std::string::npos);
        EXPECT_EQ(escaped.find('\r'), std::string::npos);
    }
}

}  // namespace tw
