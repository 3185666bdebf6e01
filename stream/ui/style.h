#pragma once
// Stylesheet subset: rules with type, class, id, compound and descendant
// selectors and the :hover, :active and :focus-visible states; the properties
// the engine lays out and draws; one @keyframes animation per name.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tw::ui {

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Color&) const = default;
};

enum class Unit : std::uint8_t { px, dp, percent, number, auto_ };

struct Length {
    float value = 0;
    Unit unit = Unit::px;
    bool operator==(const Length&) const = default;
    bool is_auto() const { return unit == Unit::auto_; }
};

// A length in pixels: percentages of base; other units count as zero.
inline float px(const Length& l, float base) {
    switch (l.unit) {
        case Unit::px: return l.value;
        case Unit::percent: return base * l.value / 100.0f;
        default: return 0;
    }
}

enum class Prop : std::uint8_t {
    display, position, top, right, bottom, left, width, height,
    margin_top, margin_right, margin_bottom, margin_left,
    padding_top, padding_right, padding_bottom, padding_left,
    border_top_width, border_right_width, border_bottom_width, border_left_width,
    border_top_color, border_right_color, border_bottom_color, border_left_color,
    background_color, color, font_family, font_weight, font_size, line_height, letter_spacing,
    text_align, white_space, text_shadow, overflow,
    flex_grow, flex_shrink, flex_basis, flex_direction, flex_wrap, justify_content, align_items,
    animation, tab_index, nav, cursor,
    count_
};

// One parsed value. Keywords are kept as text; text-shadow uses the lengths and
// the colour; an animation keeps its parts in `keyword` (name), `number`
// (duration in s) and `lengths` (unused).
struct Value {
    enum class Kind : std::uint8_t { length, color, keyword, number, shadow, animation } kind = Kind::keyword;
    Length length;
    Color color;
    std::string keyword;
    float number = 0;
    // shadow: x, y offsets; animation: iterations (-1 infinite), alternate flag
    Length x, y;
    int iterations = 1;
    bool alternate = false;
    std::string timing;
};

struct Declaration {
    Prop prop;
    Value value;
};

enum PseudoFlag : std::uint8_t { kHover = 1, kActive = 2, kFocusVisible = 4 };

struct CompoundSelector {
    std::string tag;  // empty: any
    std::string id;
    std::vector<std::string> classes;
    std::uint8_t pseudo = 0;
};

// Compounds from the outermost ancestor to the subject, joined by descendant combinators.
struct Selector {
    std::vector<CompoundSelector> parts;
    int specificity = 0;
};

struct Rule {
    Selector selector;
    std::vector<Declaration> declarations;
    int order = 0;
};

struct Keyframe {
    float offset = 0;  // 0..1
    std::vector<Declaration> declarations;
};

struct StyleSheet {
    std::vector<Rule> rules;
    std::map<std::string, std::vector<Keyframe>> keyframes;
    // Problems found while reading (syntax errors, unknown properties, bad values).
    std::vector<std::string> problems;
};

// Reads a stylesheet; every problem is logged and recorded, and reading goes on
// at the next rule or declaration.
StyleSheet parse_stylesheet(const std::string& text, const std::string& source_name);

// Reads one declaration block ("a: b; c: d") into `out`; problems are appended.
void parse_declarations(const std::string& text, std::vector<Declaration>& out, std::vector<std::string>& problems,
                        const std::string& where);

// A selector list entry ("div.cell.warn .row-value:hover"); false when it is not in the subset.
bool parse_selector(const std::string& text, Selector& out);

const char* prop_name(Prop p);
bool parse_color(const std::string& text, Color& out);

}  // namespace tw::ui
