#pragma once
// One node of a document: an element or a run of text, with its bindings, its
// computed style and its box after layout.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/data_model.h"
#include "ui/style.h"

namespace tw::ui {

enum class Display : std::uint8_t { none, inline_, block, inline_block, flex };
enum class Position : std::uint8_t { static_, relative, absolute };
enum class Justify : std::uint8_t { start, end, center, space_between };
enum class Align : std::uint8_t { stretch, start, end, center, baseline };

struct ComputedStyle {
    Display display = Display::inline_;
    Position position = Position::static_;
    Length inset[4] = {{0, Unit::auto_}, {0, Unit::auto_}, {0, Unit::auto_}, {0, Unit::auto_}};  // top right bottom left
    Length width{0, Unit::auto_}, height{0, Unit::auto_};
    Length margin[4], padding[4], border[4];
    Color border_color[4];
    Color background;
    bool overflow_hidden = false;
    float grow = 0, shrink = 1;
    Length basis{0, Unit::auto_};
    bool wrap = false;
    Justify justify = Justify::start;
    Align align = Align::stretch;
    bool tab_auto = false, nav_vertical = false, pointer = false;
    // animation
    std::string animation;
    float anim_duration = 0;
    int anim_iterations = 1;
    bool anim_alternate = false;
    bool anim_ease = false;
    // inherited
    Color color{255, 255, 255, 255};
    std::string font_family;
    int font_weight = 400;
    float font_size = 16;  // px
    Length line_height{1.2f, Unit::number};
    float letter_spacing = 0;  // px
    std::uint8_t text_align = 0;  // 0 left, 1 right, 2 center
    bool nowrap = false;
    Color shadow_color;  // alpha 0: none
    float shadow_x = 0, shadow_y = 0;
};

struct TextLine {
    std::u32string text;
    float x = 0, y = 0, width = 0;  // relative to the text box
};

struct Element {
    std::string tag;  // "#text" for text
    std::map<std::string, std::string> attributes;  // as written (bindings included)
    std::string raw_text;                           // text nodes: as written, with {{ }}
    Element* parent = nullptr;
    std::vector<std::unique_ptr<Element>> children;

    // Bindings (made from the attributes).
    std::unique_ptr<Expression> if_expr;
    std::vector<std::pair<std::string, std::unique_ptr<Expression>>> class_binds, attr_binds;
    std::unique_ptr<EventCall> click;
    struct Segment {
        std::string literal;
        std::unique_ptr<Expression> expr;
    };
    std::vector<Segment> segments;
    // "data-for": this node is a template; `clones` are made per array element.
    std::string for_alias, for_array;
    bool is_template = false;
    DataScope scope;

    // State after binding.
    std::string id;
    std::vector<std::string> classes;      // static ones
    std::vector<std::string> bound_classes;
    bool shown = true;  // data-if
    std::string text;   // text nodes
    bool hover = false, active = false, focus = false, focus_visible = false;

    // Style and layout (positions in pixels; x, y relative to the parent's border box).
    ComputedStyle style;
    bool animating = false;
    float x = 0, y = 0, w = 0, h = 0;
    float abs_x = 0, abs_y = 0;
    float baseline = -1;  // from the top of the border box; -1: none
    std::vector<TextLine> lines;

    bool is_text() const { return tag == "#text"; }
    bool has_class(const std::string& c) const;
    bool displayed() const { return shown && !is_template && style.display != Display::none; }
    // Shown along the whole ancestor chain.
    bool visible_in_tree() const;
    Element* find_by_id(const std::string& id);
};

}  // namespace tw::ui
