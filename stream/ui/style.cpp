/*
 * Turns style text into checked data: a stylesheet becomes rules and keyframes, and a declaration
 * list becomes longhand properties with typed values. parse_stylesheet strips comments, cuts the
 * text into blocks at the braces, and hands each body to parse_declarations and each
 * comma-separated piece of a rule's prelude to parse_selector. A declaration is tried as a
 * shorthand first and then looked up in the property table; both ways end in parse_longhand, which
 * decides whether the value fits. Bad input is logged and added to a list of problems, and parsing
 * goes on wherever a next block or declaration can be found.
 */
#include "ui/style.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "ui/log.h"

namespace tw::ui {
namespace {

struct PropInfo {
    const char* name;
    Prop prop;
};

// Serves both directions, name to Prop in find_prop and Prop to name in prop_name. Shorthands are
// absent because they never reach a Declaration. A new entry also needs a place in is_length_prop,
// is_color_prop, the switch in parse_longhand or keyword_sets; without one, its values are all
// refused.
const PropInfo kProps[] = {
    {"display", Prop::display}, {"position", Prop::position}, {"top", Prop::top}, {"right", Prop::right},
    {"bottom", Prop::bottom}, {"left", Prop::left}, {"width", Prop::width}, {"height", Prop::height},
    {"margin-top", Prop::margin_top}, {"margin-right", Prop::margin_right}, {"margin-bottom", Prop::margin_bottom},
    {"margin-left", Prop::margin_left}, {"padding-top", Prop::padding_top}, {"padding-right", Prop::padding_right},
    {"padding-bottom", Prop::padding_bottom}, {"padding-left", Prop::padding_left},
    {"border-top-width", Prop::border_top_width}, {"border-right-width", Prop::border_right_width},
    {"border-bottom-width", Prop::border_bottom_width}, {"border-left-width", Prop::border_left_width},
    {"border-top-color", Prop::border_top_color}, {"border-right-color", Prop::border_right_color},
    {"border-bottom-color", Prop::border_bottom_color}, {"border-left-color", Prop::border_left_color},
    {"background-color", Prop::background_color}, {"color", Prop::color}, {"font-family", Prop::font_family},
    {"font-weight", Prop::font_weight}, {"font-size", Prop::font_size}, {"line-height", Prop::line_height},
    {"letter-spacing", Prop::letter_spacing}, {"text-align", Prop::text_align}, {"white-space", Prop::white_space},
    {"text-shadow", Prop::text_shadow}, {"overflow", Prop::overflow}, {"flex-grow", Prop::flex_grow},
    {"flex-shrink", Prop::flex_shrink}, {"flex-basis", Prop::flex_basis}, {"flex-direction", Prop::flex_direction},
    {"flex-wrap", Prop::flex_wrap}, {"justify-content", Prop::justify_content}, {"align-items", Prop::align_items},
    {"animation", Prop::animation}, {"tab-index", Prop::tab_index}, {"nav", Prop::nav}, {"cursor", Prop::cursor},
};

// Keywords each keyword property accepts.
const std::map<Prop, std::set<std::string>>& keyword_sets() {
    // Built once, on the first call. Matching is exact, so an upper-case keyword is refused.
    static const std::map<Prop, std::set<std::string>> sets = {
        {Prop::display, {"none", "block", "inline", "inline-block", "flex"}},
        {Prop::position, {"static", "relative", "absolute"}},
        {Prop::text_align, {"left", "right", "center"}},
        {Prop::white_space, {"normal", "nowrap"}},
        {Prop::overflow, {"visible", "hidden"}},
        {Prop::flex_direction, {"row"}},
        {Prop::flex_wrap, {"nowrap", "wrap"}},
        {Prop::justify_content, {"flex-start", "flex-end", "center", "space-between"}},
        {Prop::align_items, {"stretch", "flex-start", "flex-end", "center", "baseline"}},
        {Prop::tab_index, {"none", "auto"}},
        {Prop::nav, {"none", "vertical"}},
        {Prop::cursor, {"auto", "pointer"}},
        {Prop::font_weight, {"normal", "bold"}},
    };
    return sets;
}

// An all-blank string gives an empty one, as the second loop stops at b. The casts matter:
// std::isspace is undefined for negative char values, which bytes above 127 can be.
std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Splits on white space outside parentheses: "a(b c) d" gives "a(b c)" and "d". Runs of blanks
// produce no empty parts, so callers may read the first character of a part without a check.
std::vector<std::string> split_ws(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    int paren = 0;
    for (char c : s) {
        if (c == '(') ++paren;
        if (c == ')') --paren;
        if (std::isspace(static_cast<unsigned char>(c)) && paren == 0) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// strtof stops at the first character it cannot use, and rest receives what follows: "12px" gives
// 12 and "px". Callers judge the suffix themselves. On failure rest keeps its old content, while
// out may already have been overwritten with 0.
bool parse_number(const std::string& s, float& out, std::string& rest) {
    if (s.empty()) return false;
    const char* begin = s.c_str();
    char* end = nullptr;
    out = std::strtof(begin, &end);
    if (end == begin) return false;
    rest = std::string(end);
    return true;
}

// Units are compared exactly, and out changes only on success. A bare 0 becomes 0 px even where
// plain numbers are allowed, so the zero test must come before the allow_number test. "1.5" is a
// number with allow_number and an error without it.
bool parse_length(const std::string& s, Length& out, bool allow_number) {
    if (s == "auto") {
        out = {0, Unit::auto_};
        return true;
    }
    float v = 0;
    std::string unit;
    if (!parse_number(s, v, unit)) return false;
    if (unit == "px") out = {v, Unit::px};
    else if (unit == "dp") out = {v, Unit::dp};
    else if (unit == "%") out = {v, Unit::percent};
    else if (unit.empty() && v == 0) out = {0, Unit::px};
    else if (unit.empty() && allow_number) out = {v, Unit::number};
    else return false;
    return true;
}

// A property listed here goes to the length branch of parse_longhand and never reaches its switch
// or the keyword sets.
bool is_length_prop(Prop p) {
    switch (p) {
        case Prop::top: case Prop::right: case Prop::bottom: case Prop::left: case Prop::width: case Prop::height:
        case Prop::margin_top: case Prop::margin_right: case Prop::margin_bottom: case Prop::margin_left:
        case Prop::padding_top: case Prop::padding_right: case Prop::padding_bottom: case Prop::padding_left:
        case Prop::border_top_width: case Prop::border_right_width: case Prop::border_bottom_width:
        case Prop::border_left_width: case Prop::font_size: case Prop::line_height: case Prop::letter_spacing:
        case Prop::flex_basis:
            return true;
        default:
            return false;
    }
}

bool is_color_prop(Prop p) {
    switch (p) {
        case Prop::border_top_color: case Prop::border_right_color: case Prop::border_bottom_color:
        case Prop::border_left_color: case Prop::background_color: case Prop::color:
            return true;
        default:
            return false;
    }
}

// Leaves out untouched when the name is not in the table, so callers must test the result before
// reading it.
bool find_prop(const std::string& name, Prop& out) {
    for (const auto& p : kProps) {
        if (name == p.name) {
            out = p.prop;
            return true;
        }
    }
    return false;
}

// Parses one longhand value; false when the value does not fit the property.
bool parse_longhand(Prop prop, const std::string& text, Value& v) {
    if (is_length_prop(prop)) {
        v.kind = Value::Kind::length;
        // Only line-height takes a bare number, as a multiple of the font size.
        const bool numbers = prop == Prop::line_height;
        if (!parse_length(text, v.length, numbers)) return false;
        // parse_length accepts "auto" for any property, so the ones where it has no meaning are
        // refused here: padding, border widths, font size, line height and letter spacing.
        if (v.length.is_auto() && prop != Prop::width && prop != Prop::height && prop != Prop::flex_basis &&
            prop != Prop::top && prop != Prop::right && prop != Prop::bottom && prop != Prop::left &&
            prop != Prop::margin_top && prop != Prop::margin_right && prop != Prop::margin_bottom &&
            prop != Prop::margin_left)
            return false;
        return true;
    }
    if (is_color_prop(prop)) {
        v.kind = Value::Kind::color;
        return parse_color(text, v.color);
    }
    switch (prop) {
        case Prop::flex_grow:
        case Prop::flex_shrink: {
            v.kind = Value::Kind::number;
            std::string rest;
            // Requiring an empty rest refuses values with a unit, such as "1px".
            return parse_number(text, v.number, rest) && rest.empty() && v.number >= 0;
        }
        case Prop::font_family:
            v.kind = Value::Kind::keyword;
            v.keyword = text;
            if (v.keyword.size() >= 2 && (v.keyword.front() == '"' || v.keyword.front() == '\''))
                v.keyword = v.keyword.substr(1, v.keyword.size() - 2);
            return !v.keyword.empty();
        case Prop::font_weight: {
            // The keywords are stored as 400 and 700, so a font weight is a number whichever way
            // it was written. The last line uses the comma operator to store n only after the
            // range check: "450" passes, "1000" does not.
            std::string rest;
            float n = 0;
            v.kind = Value::Kind::number;
            if (text == "normal") { v.number = 400; return true; }
            if (text == "bold") { v.number = 700; return true; }
            return parse_number(text, n, rest) && rest.empty() && n >= 100 && n <= 900 && (v.number = n, true);
        }
        case Prop::text_shadow: {
            auto parts = split_ws(text);
            v.kind = Value::Kind::shadow;
            if (parts.size() == 1 && parts[0] == "none") {
                v.color = {};
                return true;
            }
            // Takes exactly two offsets and a colour, as in "1px 2px #000000". A blur radius would
            // make a fourth part and fail.
            return parts.size() == 3 && parse_length(parts[0], v.x, false) && parse_length(parts[1], v.y, false) &&
                   !v.x.is_auto() && !v.y.is_auto() && parse_color(parts[2], v.color);
        }
        case Prop::animation: {
            // duration timing-function [infinite | count] [alternate] name
            v.kind = Value::Kind::animation;
            bool have_duration = false;
            // The order of the tests decides what a part means. In "2s linear infinite alternate
            // pulse", the first four are claimed by earlier branches and only "pulse" falls
            // through to the name, so keyframes named like one of the keywords cannot be selected.
            // A second time such as "1s" matches no branch and fails the whole value.
            for (const auto& part : split_ws(text)) {
                std::string rest;
                float n = 0;
                if (!have_duration && parse_number(part, n, rest) && rest == "s" && n > 0) {
                    v.number = n;
                    have_duration = true;
                } else if (part == "linear" || part == "cubic-in-out") {
                    v.timing = part;
                } else if (part == "infinite") {
                    // -1 stands for endless repetition; a written count is at least 1, so the two
                    // cannot clash.
                    v.iterations = -1;
                } else if (part == "alternate") {
                    v.alternate = true;
                } else if (parse_number(part, n, rest) && rest.empty() && n >= 1) {
                    // The cast drops any fraction, so "2.5" runs twice.
                    v.iterations = static_cast<int>(n);
                } else if (std::isalpha(static_cast<unsigned char>(part[0]))) {
                    v.keyword = part;
                } else {
                    return false;
                }
            }
            if (v.timing.empty()) v.timing = "linear";
            // The duration and the name are required; the timing falls back to linear.
            return have_duration && !v.keyword.empty();
        }
        default: {
            auto it = keyword_sets().find(prop);
            // Reached by a property that has neither a case above nor a keyword set.
            if (it == keyword_sets().end()) return false;
            v.kind = Value::Kind::keyword;
            v.keyword = text;
            return it->second.count(text) != 0;
        }
    }
}

// Expands 1 to 4 values into top, right, bottom, left.
bool four_sides(const std::string& text, std::vector<std::string>& out) {
    auto parts = split_ws(text);
    if (parts.empty() || parts.size() > 4) return false;
    // Missing sides copy the opposite one: "1px 2px" gives 1, 2, 1, 2, and "1px 2px 3px" gives 1,
    // 2, 3, 2, with left taken from right.
    if (parts.size() == 1) out = {parts[0], parts[0], parts[0], parts[0]};
    if (parts.size() == 2) out = {parts[0], parts[1], parts[0], parts[1]};
    if (parts.size() == 3) out = {parts[0], parts[1], parts[2], parts[1]};
    if (parts.size() == 4) out = parts;
    return true;
}

// Appends only after the value has parsed, so a refused value leaves the list as it was.
bool add(std::vector<Declaration>& out, Prop p, const std::string& text) {
    Value v;
    if (!parse_longhand(p, text, v)) return false;
    out.push_back({p, std::move(v)});
    return true;
}

// Shorthands; true when the name was a shorthand (ok tells whether its value fit).
bool parse_shorthand(const std::string& name, const std::string& text, std::vector<Declaration>& out, bool& ok) {
    // These arrays and sides all run top, right, bottom, left, the order four_sides produces. The
    // loops below pair them by index, so they must stay in step.
    static const Prop margin[] = {Prop::margin_top, Prop::margin_right, Prop::margin_bottom, Prop::margin_left};
    static const Prop padding[] = {Prop::padding_top, Prop::padding_right, Prop::padding_bottom, Prop::padding_left};
    static const Prop bw[] = {Prop::border_top_width, Prop::border_right_width, Prop::border_bottom_width,
                              Prop::border_left_width};
    static const Prop bc[] = {Prop::border_top_color, Prop::border_right_color, Prop::border_bottom_color,
                              Prop::border_left_color};
    static const char* const sides[] = {"top", "right", "bottom", "left"};
    // Collects the longhands first, so a shorthand applies whole or not at all: "1px 2px bad" for
    // margin adds nothing, although two sides parsed.
    std::vector<Declaration> tmp;
    ok = true;
    const Prop* four = nullptr;
    if (name == "margin") four = margin;
    else if (name == "padding") four = padding;
    else if (name == "border-width") four = bw;
    else if (name == "border-color") four = bc;
    if (four) {
        std::vector<std::string> v;
        ok = four_sides(text, v);
        // Testing ok before add matters: v stays empty when four_sides fails, and v[i] would then
        // read past its end.
        for (int i = 0; ok && i < 4; ++i) ok = add(tmp, four[i], v[i]);
    } else if (name == "border" || name.rfind("border-", 0) == 0) {
        // -1 means all four sides, for plain "border".
        int side = -1;
        if (name != "border") {
            for (int i = 0; i < 4; ++i)
                if (name == std::string("border-") + sides[i]) side = i;
            // Names such as "border-top-color" share the prefix but are longhands; returning false
            // sends them on to the property table.
            if (side < 0) return false;
        }
        auto parts = split_ws(text);
        // Expects a width and then a colour, as in "1px #ff0000". A style word such as "solid"
        // would be a third part and fails.
        ok = parts.size() == 2;
        for (int i = 0; ok && i < 4; ++i) {
            if (side >= 0 && side != i) continue;
            ok = add(tmp, bw[i], parts[0]) && add(tmp, bc[i], parts[1]);
        }
    } else if (name == "flex") {
        auto parts = split_ws(text);
        if (parts.size() == 1 && parts[0] == "none") parts = {"0", "0", "auto"};
        else if (parts.size() == 1 && parts[0] == "auto") parts = {"1", "1", "auto"};
        else if (parts.size() == 1) parts = {parts[0], "1", "0"};
        ok = parts.size() == 3 && add(tmp, Prop::flex_grow, parts[0]) && add(tmp, Prop::flex_shrink, parts[1]) &&
             add(tmp, Prop::flex_basis, parts[2]);
    } else {
        return false;
    }
    if (ok) out.insert(out.end(), tmp.begin(), tmp.end());
    return true;
}

// Runs before any brace is searched for, so braces inside comments cannot upset the block
// structure. A comment leaves nothing but its line feeds, so text on either side of a one-line
// comment is joined. An unclosed comment swallows the rest of the text.
std::string strip_comments(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "/*") == 0) {
            auto end = text.find("*/", i + 2);
            // Keep line feeds so line numbers stay right.
            const std::size_t stop = end == std::string::npos ? text.size() : end + 2;
            for (std::size_t j = i; j < stop; ++j)
                if (text[j] == '\n') out += '\n';
            // The loop's own ++i then lands on the first character after the comment.
            i = stop - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Lines count from 1. The text is scanned from its start on each call, and pos is capped at the
// text's length.
int line_of(const std::string& text, std::size_t pos) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + std::min(pos, text.size()), '\n'));
}

void problem(std::vector<std::string>& problems, std::string message) {
    // Must come before the push, which moves the message away.
    log(LogLevel::warning, message);
    problems.push_back(std::move(message));
}

bool is_ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Reads an optional "*" or tag, then any run of ".class", "#id" and ":state": "button.big:hover"
// gives tag button, class big and the hover bit. "*" leaves the tag empty, so it adds no
// specificity. A combinator such as ">" fails because no name follows it.
bool parse_compound(const std::string& s, CompoundSelector& c) {
    std::size_t i = 0;
    // Advances the shared index i past a name and reports whether at least one character was read;
    // this is what refuses "a." or "..b".
    auto ident = [&](std::string& out) {
        const std::size_t b = i;
        while (i < s.size() && is_ident_char(s[i])) ++i;
        out = s.substr(b, i - b);
        return !out.empty();
    };
    if (i < s.size() && s[i] == '*') ++i;
    else if (i < s.size() && is_ident_char(s[i])) ident(c.tag);
    while (i < s.size()) {
        const char k = s[i++];
        std::string name;
        if (!ident(name)) return false;
        if (k == '.') c.classes.push_back(name);
        else if (k == '#') c.id = name;
        else if (k == ':') {
            if (name == "hover") c.pseudo |= kHover;
            else if (name == "active") c.pseudo |= kActive;
            else if (name == "focus-visible") c.pseudo |= kFocusVisible;
            else return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// The reverse of find_prop. The result points to a string literal, so callers must not free it.
const char* prop_name(Prop p) {
    for (const auto& i : kProps)
        if (i.prop == p) return i.name;
    return "?";
}

// Accepts "transparent", six hex digits, or eight with alpha last: "#ff800040" gives 255, 128, 0,
// 64. Short forms and other colour names fail. out is written only at the end or for
// "transparent", so a failure leaves it alone.
bool parse_color(const std::string& text, Color& out) {
    if (text == "transparent") {
        out = {0, 0, 0, 0};
        return true;
    }
    if (text.size() != 7 && text.size() != 9) return false;
    if (text[0] != '#') return false;
    // Alpha starts at 255 so that six digits give an opaque colour.
    unsigned v[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const char pair[3] = {text[i + 1], text[i + 2], 0};
        // strtoul alone would also accept a sign or a leading blank, as in "+f", so both
        // characters are checked first.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        v[i / 2] = static_cast<unsigned>(std::strtoul(pair, nullptr, 16));
    }
    out = {static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2]),
           static_cast<std::uint8_t>(v[3])};
    return true;
}

// Splits the selector on white space and keeps the compounds in written order. out is cleared at
// the start and filled on the way, so after a failure it may hold only some of the parts.
bool parse_selector(const std::string& text, Selector& out) {
    out = {};
    auto parts = split_ws(text);
    if (parts.empty()) return false;
    int ids = 0, classes = 0, tags = 0;
    for (const auto& p : parts) {
        CompoundSelector c;
        if (!parse_compound(p, c)) return false;
        ids += c.id.empty() ? 0 : 1;
        classes += static_cast<int>(c.classes.size());
        // Each of the three lowest pseudo bits weighs as much as a class. A new state on a higher
        // bit needs a larger bound here.
        for (int b = 0; b < 3; ++b) classes += (c.pseudo >> b) & 1;
        tags += c.tag.empty() ? 0 : 1;
        out.parts.push_back(std::move(c));
    }
    // "div #menu .item:hover" has one id, two class-level parts and one tag, giving 10201. The
    // levels stay apart as long as neither classes nor tags reach 100.
    out.specificity = ids * 10000 + classes * 100 + tags;
    return true;
}

// Appends to out without clearing it and keeps written order, duplicates included. One bad
// declaration is reported with where as its prefix, and the others still count.
void parse_declarations(const std::string& text, std::vector<Declaration>& out, std::vector<std::string>& problems,
                        const std::string& where) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(';', pos);
        // The last declaration may omit its semicolon; pos then passes the end and stops the loop.
        if (end == std::string::npos) end = text.size();
        const std::string decl = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (decl.empty()) continue;
        // Only the first colon separates, so later ones stay in the value.
        const auto colon = decl.find(':');
        if (colon == std::string::npos) {
            problem(problems, where + ": declaration without a colon: '" + decl + "'");
            continue;
        }
        const std::string name = trim(decl.substr(0, colon));
        const std::string value = trim(decl.substr(colon + 1));
        bool ok = false;
        // Shorthands come first; their longhands land in out at the place where the shorthand
        // stood among its neighbours.
        if (parse_shorthand(name, value, out, ok)) {
            if (!ok) problem(problems, where + ": bad value '" + value + "' for '" + name + "'");
            continue;
        }
        Prop p;
        if (!find_prop(name, p)) {
            problem(problems, where + ": unknown property '" + name + "'");
            continue;
        }
        if (!add(out, p, value)) problem(problems, where + ": bad value '" + value + "' for '" + name + "'");
    }
}

StyleSheet parse_stylesheet(const std::string& raw, const std::string& source) {
    StyleSheet sheet;
    const std::string text = strip_comments(raw);
    std::size_t pos = 0;
    // Numbers the stored rules in source order, one for each accepted selector: "a, b {}" then "c
    // {}" gives 0, 1 and 2.
    int order = 0;
    while (true) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos >= text.size()) break;
        const std::size_t open = text.find('{', pos);
        if (open == std::string::npos) {
            // With no further opening brace there is no block to resume at, so parsing ends,
            // keeping the rules read so far.
            problem(sheet.problems, source + ":" + std::to_string(line_of(text, pos)) + ": text after the last rule");
            break;
        }
        const std::string prelude = trim(text.substr(pos, open - pos));
        // pos is already past leading blanks, so the line is that of the rule's first character.
        const std::string where = source + ":" + std::to_string(line_of(text, pos));
        if (prelude.rfind("@keyframes", 0) == 0) {
            // 10 is the length of "@keyframes".
            const std::string name = trim(prelude.substr(10));
            // Frames: "from { ... }", "to { ... }", "N% { ... }", closed by the outer brace.
            std::vector<Keyframe> frames;
            std::size_t p = open + 1;
            bool closed = false;
            while (p < text.size()) {
                while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
                if (p < text.size() && text[p] == '}') {
                    closed = true;
                    ++p;
                    break;
                }
                const std::size_t fo = text.find('{', p), fc = text.find('}', p);
                // A closing brace ahead of the next opening one, or either of them missing, leaves
                // closed false, and the block is then reported as unterminated.
                if (fo == std::string::npos || fc == std::string::npos || fc < fo) break;
                // Always found, since the test above has shown a closing brace after fo.
                const std::size_t fe = text.find('}', fo);
                const std::string key = trim(text.substr(p, fo - p));
                Keyframe k;
                float pct = 0;
                std::string rest;
                // Offsets run from 0 to 1, so "25%" becomes 0.25.
                if (key == "from") k.offset = 0;
                else if (key == "to") k.offset = 1;
                else if (parse_number(key, pct, rest) && rest == "%" && pct >= 0 && pct <= 100) k.offset = pct / 100;
                else problem(sheet.problems, where + ": bad keyframe '" + key + "'");
                parse_declarations(text.substr(fo + 1, fe - fo - 1), k.declarations, sheet.problems, where);
                frames.push_back(std::move(k));
                p = fe + 1;
            }
            if (!closed) {
                problem(sheet.problems, where + ": unterminated @keyframes '" + name + "'");
                // The end of the block is unknown, so the rest of the sheet is given up and these
                // frames are dropped.
                break;
            }
            // Frames may be written in any order; sorting leaves the stored list ascending by
            // offset.
            std::sort(frames.begin(), frames.end(), [](const Keyframe& a, const Keyframe& b) { return a.offset < b.offset; });
            // A later block with the same name replaces the earlier one. A refused block has a
            // known end, so parsing continues after it.
            if (name.empty() || frames.size() < 2) problem(sheet.problems, where + ": @keyframes needs a name and two frames");
            else sheet.keyframes[name] = std::move(frames);
            pos = p;
            continue;
        }
        const std::size_t close = text.find('}', open);
        const std::size_t nested = text.find('{', open + 1);
        // An opening brace before the closing one means this rule was never closed. In "a { b {
        // color: x }" both are skipped, and parsing resumes after the brace that was found.
        if (close == std::string::npos || (nested != std::string::npos && nested < close)) {
            problem(sheet.problems, where + ": rule '" + prelude + "' is not closed");
            if (close == std::string::npos) break;
            pos = close + 1;
            continue;
        }
        std::vector<Declaration> decls;
        // Parsed once, before the selectors are split, so a bad value is reported once however
        // many selectors share the block.
        parse_declarations(text.substr(open + 1, close - open - 1), decls, sheet.problems, where);
        std::size_t s = 0;
        // The <= also visits an empty last piece: "a," yields "a" and then an empty selector,
        // which is reported. With the comma set to the prelude's size, the next s goes past it and
        // ends the loop.
        while (s <= prelude.size()) {
            std::size_t comma = prelude.find(',', s);
            if (comma == std::string::npos) comma = prelude.size();
            const std::string one = trim(prelude.substr(s, comma - s));
            Selector sel;
            if (!parse_selector(one, sel)) {
                problem(sheet.problems, where + ": selector '" + one + "' is not supported");
            } else {
                // Each selector gets a rule with its own copy of the declarations, as specificity
                // differs between them. A refused selector does not take its neighbours with it.
                sheet.rules.push_back({std::move(sel), decls, order++});
            }
            s = comma + 1;
        }
        pos = close + 1;
    }
    return sheet;
}

}  // namespace tw::ui
