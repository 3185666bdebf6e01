#pragma once
// UTF-8 as the shell checks it: strict decoding (no overlong forms, no
// surrogates, nothing above U+10FFFF), one code point at a time.
#include <cstdint>
#include <functional>
#include <string_view>

namespace tw::shell {

// Calls `each` for every code point in order; false when the text is not valid
// UTF-8 (or `each` answered false).
bool for_each_code_point(std::string_view text, const std::function<bool(char32_t)>& each);

bool is_valid_utf8(std::string_view text);

// C0 controls, DEL and C1 controls: U+0000..U+001F and U+007F..U+009F.
inline bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Valid UTF-8, at least one byte, and no control character.
bool is_nonempty_text_without_controls(std::string_view text);

}  // namespace tw::shell
