/*
 * Decodes UTF-8 strictly in one loop and builds both text checks on it, so they agree on what is
 * valid. A callback that answers false ends the loop at once, and the caller cannot tell that from
 * malformed bytes.
 */
#include "engine/utf8_text.h"

namespace tw::shell {

bool for_each_code_point(std::string_view text, const std::function<bool(char32_t)>& each) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char b = *p;
        char32_t c;
        int more;
        char32_t min;
        if (b < 0x80) {
            c = b;
            more = 0;
            min = 0;
        } else if (b >= 0xC2 && b <= 0xDF) {
            c = b & 0x1F;
            more = 1;
            min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            more = 2;
            min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            c = b & 0x07;
            more = 3;
            min = 0x10000;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read: with 2 bytes left and more = 2, p[2]
        // would lie past the end.
        if (end - p <= more) return false;
        for (int i = 1; i <= more; ++i) {
            const unsigned char cont = p[i];
            if ((cont & 0xC0) != 0x80) return false;
            c = (c << 6) | (cont & 0x3F);
        }
        // min catches overlong forms that the lead byte lets through: E0 80 AF decodes to 0x2F,
        // below 0x800.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (!each(c)) return false;
        p += more + 1;
    }
    return true;
}

bool is_valid_utf8(std::string_view text) {
    return for_each_code_point(text, [](char32_t) { return true; });
}

bool is_nonempty_text_without_controls(std::string_view text) {
    return !text.empty() && for_each_code_point(text, [](char32_t c) { return !is_control_character(c); });
}

}  // namespace tw::shell
