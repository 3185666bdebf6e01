// Cascade, inheritance, animation and the box layout (block flow, flex rows
// with wrapping, absolute and relative positioning).
#include <algorithm>
#include <cmath>

#include "ui/context.h"

namespace tw::ui {
namespace {

// An empty tag or id in the selector places no condition, so a compound with nothing set matches
// any element. The state flags are read from the element, which means a change of hover, active or
// focus shows after the next compute_styles.
bool matches_compound(const Element& e, const CompoundSelector& c) {
    if (!c.tag.empty() && c.tag != e.tag) return false;
    if (!c.id.empty() && c.id != e.id) return false;
    for (const auto& cls : c.classes)
        if (!e.has_class(cls)) return false;
    if ((c.pseudo & kHover) && !e.hover) return false;
    if ((c.pseudo & kActive) && !e.active) return false;
    if ((c.pseudo & kFocusVisible) && !(e.focus && e.focus_visible)) return false;
    return true;
}

// Works from right to left: the last part must match the element itself, and each earlier part
// some ancestor further up. Taking the nearest matching ancestor needs no backtracking, because it
// leaves the most ancestors for the parts still to be matched.
bool matches(const Element& e, const Selector& s) {
    if (s.parts.empty() || !matches_compound(e, s.parts.back())) return false;
    const Element* a = e.parent;
    for (int i = static_cast<int>(s.parts.size()) - 2; i >= 0; --i) {
        while (a && !matches_compound(*a, s.parts[static_cast<std::size_t>(i)])) a = a->parent;
        if (!a) return false;
        a = a->parent;
    }
    return true;
}

// Lengths in dp become pixels here; percentages wait for their containing block.
Length resolve_dp(Length l, float dp) {
    // At a ratio of 1.5, 10dp becomes 15px. Percentages, plain numbers and auto pass through with
    // their unit.
    if (l.unit == Unit::dp) return {l.value * dp, Unit::px};
    return l;
}

// Writes one declaration into the style. Callers apply declarations from weakest to strongest,
// since a later write simply replaces an earlier one. The box arrays are indexed top, right,
// bottom, left, and a keyword that is not recognised selects the last alternative of its chain.
void apply(ComputedStyle& s, const Declaration& d, float dp, const ComputedStyle* parent) {
    const Value& v = d.value;
    const Length len = resolve_dp(v.length, dp);
    auto keyword = [&](const char* k) { return v.keyword == k; };
    switch (d.prop) {
        case Prop::display:
            s.display = keyword("none") ? Display::none : keyword("block") ? Display::block
                        : keyword("inline-block") ? Display::inline_block : keyword("flex") ? Display::flex
                                                                                     : Display::inline_;
            break;
        case Prop::position:
            s.position = keyword("absolute") ? Position::absolute : keyword("relative") ? Position::relative
                                                                                        : Position::static_;
            break;
        case Prop::top: s.inset[0] = len; break;
        case Prop::right: s.inset[1] = len; break;
        case Prop::bottom: s.inset[2] = len; break;
        case Prop::left: s.inset[3] = len; break;
        case Prop::width: s.width = len; break;
        case Prop::height: s.height = len; break;
        case Prop::margin_top: s.margin[0] = len; break;
        case Prop::margin_right: s.margin[1] = len; break;
        case Prop::margin_bottom: s.margin[2] = len; break;
        case Prop::margin_left: s.margin[3] = len; break;
        case Prop::padding_top: s.padding[0] = len; break;
        case Prop::padding_right: s.padding[1] = len; break;
        case Prop::padding_bottom: s.padding[2] = len; break;
        case Prop::padding_left: s.padding[3] = len; break;
        case Prop::border_top_width: s.border[0] = len; break;
        case Prop::border_right_width: s.border[1] = len; break;
        case Prop::border_bottom_width: s.border[2] = len; break;
        case Prop::border_left_width: s.border[3] = len; break;
        case Prop::border_top_color: s.border_color[0] = v.color; break;
        case Prop::border_right_color: s.border_color[1] = v.color; break;
        case Prop::border_bottom_color: s.border_color[2] = v.color; break;
        case Prop::border_left_color: s.border_color[3] = v.color; break;
        case Prop::background_color: s.background = v.color; break;
        case Prop::color: s.color = v.color; break;
        case Prop::font_family: s.font_family = v.keyword; break;
        case Prop::font_weight: s.font_weight = static_cast<int>(v.number); break;
        case Prop::font_size:
            // A percentage refers to the parent's size, or to 16 without a parent: 150% under a
            // 20px parent gives 30. It is resolved here, so descendants inherit pixels.
            if (len.unit == Unit::percent) s.font_size = (parent ? parent->font_size : 16.0f) * len.value / 100.0f;
            else s.font_size = len.value;
            break;
        // The unit is kept. A number or percentage is therefore inherited as written and
        // multiplies the font size of whichever element uses it.
        case Prop::line_height: s.line_height = len; break;
        // dp has already become px at this point; any other unit counts as no spacing.
        case Prop::letter_spacing: s.letter_spacing = len.unit == Unit::px ? len.value : 0; break;
        case Prop::text_align: s.text_align = keyword("right") ? 1 : keyword("center") ? 2 : 0; break;
        case Prop::white_space: s.nowrap = keyword("nowrap"); break;
        case Prop::text_shadow:
            s.shadow_color = v.color;
            s.shadow_x = resolve_dp(v.x, dp).value;
            s.shadow_y = resolve_dp(v.y, dp).value;
            break;
        case Prop::overflow: s.overflow_hidden = keyword("hidden"); break;
        case Prop::flex_grow: s.grow = v.number; break;
        case Prop::flex_shrink: s.shrink = v.number; break;
        case Prop::flex_basis: s.basis = len; break;
        case Prop::flex_direction: break;
        case Prop::flex_wrap: s.wrap = keyword("wrap"); break;
        case Prop::justify_content:
            s.justify = keyword("flex-end") ? Justify::end : keyword("center") ? Justify::center
                        : keyword("space-between") ? Justify::space_between : Justify::start;
            break;
        case Prop::align_items:
            s.align = keyword("flex-start") ? Align::start : keyword("flex-end") ? Align::end
                      : keyword("center") ? Align::center : keyword("baseline") ? Align::baseline : Align::stretch;
            break;
        // One declaration carries the whole animation: the keyframes' name in the keyword, the
        // duration in the number, and the repeat settings beside them.
        case Prop::animation:
            s.animation = v.keyword;
            s.anim_duration = v.number;
            s.anim_iterations = v.iterations;
            s.anim_alternate = v.alternate;
            s.anim_ease = v.timing == "cubic-in-out";
            break;
        case Prop::tab_index: s.tab_auto = keyword("auto"); break;
        case Prop::nav: s.nav_vertical = keyword("vertical"); break;
        case Prop::cursor: s.pointer = keyword("pointer"); break;
        case Prop::count_: break;
    }
}

// Maps 0 to 1 onto 0 to 1, slow at both ends: 0.25 gives 4 * 0.015625 = 0.0625, and 0.75 gives the
// mirrored 0.9375.
float ease_cubic_in_out(float t) {
    return t < 0.5f ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3.0f) / 2;
}

// Computes boxes in two passes over styles that are already final. lay() and its helpers set sizes
// and positions relative to the parent, recursing through lay_block, lay_flex and lay_absolute;
// place() then adds the relative offsets and the absolute positions. Widths are handed down from
// the parent, while heights come back up from the content.
struct Layouter {
    FontEngine* fonts;

    // Returns -1 without a font engine or without any face. Text then measures 0 wide, and
    // lay_text estimates the ascent and descent.
    int face_of(const ComputedStyle& s) const { return fonts ? fonts->find_face(s.font_family, s.font_weight) : -1; }
    // Glyphs exist at whole pixel sizes, so 15.6 is drawn and measured at 16, and anything smaller
    // than 1 at 1. line_height() keeps the unrounded size.
    int size_of(const ComputedStyle& s) const { return std::max(1, static_cast<int>(std::lround(s.font_size))); }
    // A font size of 16 with the number 1.2 gives 19.2 pixels. A length that is neither a number
    // nor a percentage is used as it stands.
    float line_height(const ComputedStyle& s) const {
        if (s.line_height.unit == Unit::number) return s.font_size * s.line_height.value;
        if (s.line_height.unit == Unit::percent) return s.font_size * s.line_height.value / 100.0f;
        return s.line_height.value;
    }
    float text_width(const ComputedStyle& s, std::u32string_view t) const {
        const int face = face_of(s);
        if (face < 0) return 0;
        return fonts->text_width(face, size_of(s), t, s.letter_spacing);
    }

    static float edges_h(const ComputedStyle& s, float cbw) {
        return px(s.padding[1], cbw) + px(s.padding[3], cbw) + px(s.border[1], cbw) + px(s.border[3], cbw);
    }
    // Vertical padding and margins resolve percentages against the width of the containing block
    // as well, as CSS does; hence cbw here and in margins_v.
    static float edges_v(const ComputedStyle& s, float cbw) {
        return px(s.padding[0], cbw) + px(s.padding[2], cbw) + px(s.border[0], cbw) + px(s.border[2], cbw);
    }
    static float margins_h(const ComputedStyle& s, float cbw) { return px(s.margin[1], cbw) + px(s.margin[3], cbw); }
    static float margins_v(const ComputedStyle& s, float cbw) { return px(s.margin[0], cbw) + px(s.margin[2], cbw); }
    // Text is in flow whenever it is displayed. An absolute element is left out here and placed by
    // lay() once the size of its parent is known.
    static bool in_flow(const Element& c) {
        return c.displayed() && (c.is_text() || c.style.position != Position::absolute);
    }

    // Widest the margin box would be with no line breaks.
    float max_content(Element& e, float cbw) {
        // Text has no font settings of its own to measure with; the parent's style decides, as it
        // does in lay_text.
        if (e.is_text()) return text_width(e.parent->style, utf8_decode(e.text));
        const ComputedStyle& s = e.style;
        float content = 0;
        // A percentage width cannot be used yet, because the width it refers to may depend on this
        // very result, so the children are measured instead.
        if (!s.width.is_auto() && s.width.unit != Unit::percent) {
            content = px(s.width, cbw);
        } else {
            for (auto& c : e.children) {
                if (!in_flow(*c)) continue;
                const float w = max_content(*c, cbw);
                // Flex children stand side by side and add up; in block flow each has its own row,
                // so the widest counts. Children of 50 and 70 in a box with 8 padding on each side
                // give 136 for flex and 86 for block.
                content = s.display == Display::flex ? content + w : std::max(content, w);
            }
        }
        return content + edges_h(s, cbw) + margins_h(s, cbw);
    }

    // Breaks the text into lines within `avail` pixels, aligns each one and sets the size and
    // baseline of the text box. It starts from an empty line list because one layout can lay the
    // same text more than once.
    void lay_text(Element& t, float avail) {
        const ComputedStyle& s = t.parent->style;
        const std::u32string text = utf8_decode(t.text);
        const float lh = line_height(s);
        t.lines.clear();
        if (s.nowrap || avail <= 0) {
            t.lines.push_back({text, 0, 0, text_width(s, text)});
        } else {
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t end = text.size();
                // npos means that no word has been taken yet. The first word is accepted even when
                // it is too wide, so each line makes progress and the loop ends.
                std::size_t best = std::u32string::npos;
                // Longest run of words from `start` that fits.
                for (std::size_t i = start; i <= text.size(); ++i) {
                    if (i == text.size() || text[i] == U' ') {
                        // The 0.01 absorbs float rounding; without it a box sized to exactly its
                        // text could wrap. At 1 pixel per character and 7 available, "aa bbbb c"
                        // fits up to index 2 and then 7, fails at 9, and breaks at 7.
                        if (text_width(s, std::u32string_view(text).substr(start, i - start)) <= avail + 0.01f ||
                            best == std::u32string::npos)
                            best = i;
                        else
                            break;
                    }
                }
                end = best;
                t.lines.push_back({text.substr(start, end - start), 0, 0,
                                   text_width(s, std::u32string_view(text).substr(start, end - start))});
                // Skips the space at the break, so it belongs to neither line. At the end of the
                // text this goes past size() and stops the loop.
                start = end + 1;
            }
            // Empty text still takes up one line of height and has a baseline.
            if (t.lines.empty()) t.lines.push_back({U"", 0, 0, 0});
        }
        const int face = face_of(s);
        const FontMetrics m = face >= 0 ? fonts->metrics(face, size_of(s)) : FontMetrics{s.font_size * 0.8f, s.font_size * 0.2f};
        // The line height beyond ascent and descent is split evenly above and below the glyphs.
        // With a height of 24, ascent 15 and descent 5 this is 2, which puts the baseline at 17.
        const float half_leading = (lh - (m.ascent + m.descent)) / 2;
        float y = 0;
        float widest = 0;
        for (auto& l : t.lines) {
            l.y = y;
            // Negative when an unwrapped line is wider than the box: 100 in 60 gives -40, so
            // right-aligned text sticks out on the left.
            const float free = avail - l.width;
            l.x = s.text_align == 1 ? free : s.text_align == 2 ? free / 2 : 0;
            // With no width to align in, the box shrinks to its text and the line starts at its
            // left edge.
            if (s.nowrap && avail <= 0) l.x = 0;
            widest = std::max(widest, l.width);
            y += lh;
        }
        t.w = avail > 0 ? avail : widest;
        t.h = y;
        // This is the baseline of the first line, which is the one a parent aligns by.
        t.baseline = half_leading + m.ascent;
    }

    // Lays out `e` whose border-box width is `bw` (and height `bh` when >= 0),
    // in a containing block of cbw x cbh. Children get positions relative to e.
    void lay(Element& e, float bw, float bh, float cbw, float cbh) {
        const ComputedStyle& s = e.style;
        e.w = bw;
        const float bl = px(s.border[3], cbw), bt = px(s.border[0], cbw);
        const float pl = px(s.padding[3], cbw), pt = px(s.padding[0], cbw);
        // Padding and borders wider than the box leave a content width of 0, not a negative one.
        const float cw = std::max(0.0f, bw - edges_h(s, cbw));
        float explicit_h = -1;
        // A height passed in covers the border box and takes precedence over the style. A height
        // from the style covers the content alone, so the edges are added to it below.
        if (bh >= 0) explicit_h = std::max(0.0f, bh - edges_v(s, cbw));
        else if (!s.height.is_auto()) explicit_h = px(s.height, cbh);
        // When this box has an automatic height, the children's percentage heights refer to the
        // block around it.
        const float inner_cbh = explicit_h >= 0 ? explicit_h : cbh;
        float content_h = 0;
        // Reset because a stretched flex item is laid out twice, and the helpers set the baseline
        // only while it is negative.
        e.baseline = -1;
        if (s.display == Display::flex) content_h = lay_flex(e, cw, explicit_h, pl + bl, pt + bt, inner_cbh);
        else content_h = lay_block(e, cw, pl + bl, pt + bt, inner_cbh);
        const float ch = explicit_h >= 0 ? explicit_h : content_h;
        e.h = ch + edges_v(s, cbw);
        // Absolute children: placed in this box's padding box.
        const float pbw = cw + pl + px(s.padding[1], cbw), pbh = ch + pt + px(s.padding[2], cbw);
        // Runs after the flow, since insets from the bottom need the final height. Every box
        // serves as the containing block of its own absolute children, whatever its own position
        // value is.
        for (auto& c : e.children) {
            if (!c->displayed() || c->is_text() || c->style.position != Position::absolute) continue;
            lay_absolute(*c, pbw, pbh);
            // lay_absolute measures from the padding box, while stored positions count from the
            // border box; the border widths make up the difference.
            c->x += bl;
            c->y += bt;
        }
    }

    // Stacks the children in flow from top to bottom and returns the height they use. Each gets a
    // row of its own, inline ones too, and margins add up instead of collapsing: 10 below one
    // child and 10 above the next leave 20.
    float lay_block(Element& e, float cw, float left, float top, float cbh) {
        float y = top;
        for (auto& cp : e.children) {
            Element& c = *cp;
            if (!in_flow(c)) continue;
            if (c.is_text()) {
                lay_text(c, cw);
                c.x = left;
                c.y = y;
                // The first child with a baseline sets the one of this box.
                if (e.baseline < 0) e.baseline = y + c.baseline;
                y += c.h;
                continue;
            }
            const ComputedStyle& s = c.style;
            const float mh = margins_h(s, cw);
            // An explicit width is the content width, so the edges are added. Inline kinds shrink
            // to their content within the room available, and others fill the row: with 200
            // available and 10 margin on each side, a block is 180 wide.
            float bw;
            if (!s.width.is_auto()) bw = px(s.width, cw) + edges_h(s, cw);
            else if (s.display == Display::inline_block || s.display == Display::inline_)
                bw = std::min(max_content(c, cw) - mh, cw - mh);
            else bw = cw - mh;
            // The child's height and baseline exist only after this call, so the position that
            // depends on them comes afterwards.
            lay(c, std::max(0.0f, bw), -1, cw, cbh);
            c.x = left + px(s.margin[3], cw);
            c.y = y + px(s.margin[0], cw);
            if (e.baseline < 0 && c.baseline >= 0) e.baseline = c.y + c.baseline;
            y = c.y + c.h + px(s.margin[2], cw);
        }
        return y - top;
    }

    struct Item {
        Element* e;
        float base = 0;   // border-box width before growing or shrinking
        float outer = 0;  // margins added
        // Border-box width after growing or shrinking, at least as wide as the item's padding and
        // borders.
        float size = 0;
    };

    // Lays the children in rows: measure each one, break into lines, share out the free width,
    // find each line's height, then position. `explicit_h` is the content height, or negative when
    // the content decides it. The returned height is the sum of the lines.
    float lay_flex(Element& e, float cw, float explicit_h, float left, float top, float cbh) {
        const ComputedStyle& s = e.style;
        std::vector<Item> items;
        for (auto& cp : e.children) {
            Element& c = *cp;
            if (!in_flow(c)) continue;
            Item it{&c};
            if (c.is_text()) {
                it.base = text_width(e.style, utf8_decode(c.text));
            } else {
                const ComputedStyle& cs = c.style;
                // The basis comes before the width, and both are content widths. max_content
                // includes the margins, which are taken off here because `outer` holds them
                // separately.
                if (!cs.basis.is_auto()) it.base = px(cs.basis, cw) + edges_h(cs, cw);
                else if (!cs.width.is_auto()) it.base = px(cs.width, cw) + edges_h(cs, cw);
                else it.base = max_content(c, cw) - margins_h(cs, cw);
                it.outer = margins_h(cs, cw);
            }
            items.push_back(it);
        }
        // Break into lines.
        std::vector<std::pair<std::size_t, std::size_t>> lines;
        std::size_t start = 0;
        float used = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const float w = items[i].base + items[i].outer;
            // An item never breaks away from an empty line, so one that is too wide gets a line to
            // itself. With 100 available, three items of 40 make lines of two and one.
            if (s.wrap && i > start && used + w > cw + 0.01f) {
                lines.emplace_back(start, i);
                start = i;
                used = 0;
            }
            used += w;
        }
        // Adds the last line. A container without items gets one empty line.
        if (start < items.size() || lines.empty()) lines.emplace_back(start, items.size());

        float y = top;
        for (auto [a, b] : lines) {
            float sum = 0, grow = 0, shrink = 0;
            for (std::size_t i = a; i < b; ++i) {
                sum += items[i].base + items[i].outer;
                const ComputedStyle* cs = items[i].e->is_text() ? nullptr : &items[i].e->style;
                grow += cs ? cs->grow : 0;
                // Shrinking is weighted by base width, so wide items give up more. Text counts as
                // shrink 1 and grow 0.
                shrink += cs ? cs->shrink * items[i].base : items[i].base;
            }
            float free = cw - sum;
            for (std::size_t i = a; i < b; ++i) {
                Item& it = items[i];
                const ComputedStyle* cs = it.e->is_text() ? nullptr : &it.e->style;
                it.size = it.base;
                // With 300 available, two items of 100 and grow factors 1 and 3, the free 100 is
                // split into 25 and 75. When shrinking into 200, items of 100 and 200 lose 33.3
                // and 66.7.
                if (free > 0 && grow > 0 && cs) it.size += free * cs->grow / grow;
                else if (free < 0 && shrink > 0) it.size += free * (cs ? cs->shrink : 1.0f) * it.base / shrink;
                const float min = cs ? edges_h(*cs, cw) : 0;
                // Width held back by this minimum is not taken from the other items, so the line
                // may stay wider than the container; `rest` is then 0.
                it.size = std::max(it.size, min);
            }
            float line_used = 0;
            for (std::size_t i = a; i < b; ++i) line_used += items[i].size + items[i].outer;
            const float rest = std::max(0.0f, cw - line_used);
            // Cross sizes.
            const bool single = lines.size() == 1;
            float cross = 0, max_above = 0, max_below = 0;
            for (std::size_t i = a; i < b; ++i) {
                Element& c = *items[i].e;
                if (c.is_text()) {
                    lay_text(c, items[i].size);
                } else {
                    // A first layout at the final width and natural height. It supplies the
                    // heights and baselines from which the line's cross size is found.
                    lay(c, items[i].size, -1, cw, cbh);
                }
                const float mv = c.is_text() ? 0 : margins_v(c.style, cw);
                cross = std::max(cross, c.h + mv);
                if (s.align == Align::baseline) {
                    // An item without a baseline stands on the line with its bottom edge, so its
                    // height is used instead.
                    const float above = (c.is_text() ? 0 : px(c.style.margin[0], cw)) + (c.baseline >= 0 ? c.baseline : c.h);
                    max_above = std::max(max_above, above);
                    max_below = std::max(max_below, c.h + mv - above);
                }
            }
            // Aligned items can need more room than the tallest one: heights 30 and 20 with
            // baselines at 10 and 16 need 16 above and 20 below, 36 in all.
            if (s.align == Align::baseline) cross = std::max(cross, max_above + max_below);
            // A single line fills a given height, which gives centring and stretching their room.
            // Several lines keep their own heights and are stacked from the top.
            if (single && explicit_h >= 0) cross = explicit_h;
            // Main axis placement.
            const std::size_t n = b - a;
            float x = left, gap = 0;
            // `rest` is what growing left over. For space-between, 60 over three items makes two
            // gaps of 30; a single item stays at the start.
            if (s.justify == Justify::center) x += rest / 2;
            else if (s.justify == Justify::end) x += rest;
            else if (s.justify == Justify::space_between && n > 1) gap = rest / static_cast<float>(n - 1);
            for (std::size_t i = a; i < b; ++i) {
                Element& c = *items[i].e;
                const float ml = c.is_text() ? 0 : px(c.style.margin[3], cw);
                const float mt = c.is_text() ? 0 : px(c.style.margin[0], cw);
                const float mv = c.is_text() ? 0 : margins_v(c.style, cw);
                float cy = y + mt;
                switch (s.align) {
                    case Align::stretch:
                        // A second layout, now with the line's height less the margins, so that
                        // the children can use the new height. Text and items with a height of
                        // their own keep their size.
                        if (!c.is_text() && c.style.height.is_auto()) lay(c, items[i].size, cross - mv, cw, cbh);
                        break;
                    // The margins count as part of the item: in a line of 40, a height of 20 with
                    // margins 4 and 2 leaves 14, so the item starts at 4 + 7 = 11.
                    case Align::center: cy = y + mt + (cross - c.h - mv) / 2; break;
                    case Align::end: cy = y + cross - c.h - mv + mt; break;
                    // max_above already contains the top margins, so `mt` cancels out and the
                    // baselines meet max_above below the top of the line.
                    case Align::baseline: cy = y + mt + max_above - mt - (c.baseline >= 0 ? c.baseline : c.h); break;
                    case Align::start: break;
                }
                c.x = x + ml;
                c.y = cy;
                if (e.baseline < 0 && c.baseline >= 0) e.baseline = c.y + c.baseline;
                x += items[i].size + items[i].outer + gap;
            }
            y += cross;
        }
        return y - top;
    }

    // Sizes and positions an absolute box within a containing block of cbw by cbh. Width and
    // height are settled first, because placing it from the right or bottom needs the finished
    // size.
    void lay_absolute(Element& c, float cbw, float cbh) {
        const ComputedStyle& s = c.style;
        const Length* in = s.inset;
        const float mh = margins_h(s, cbw), mv = margins_v(s, cbw);
        float bw;
        if (!s.width.is_auto()) bw = px(s.width, cbw) + edges_h(s, cbw);
        else if (!in[3].is_auto() && !in[1].is_auto()) bw = cbw - px(in[3], cbw) - px(in[1], cbw) - mh;
        else bw = std::min(max_content(c, cbw) - mh, cbw);
        float bh = -1;
        // The same stretching for the height. Left at -1, lay() takes the height from the style or
        // the content.
        if (s.height.is_auto() && !in[0].is_auto() && !in[2].is_auto())
            bh = std::max(0.0f, cbh - px(in[0], cbh) - px(in[2], cbh) - mv);
        lay(c, std::max(0.0f, bw), bh, cbw, cbh);
        // Left wins over right, and top over bottom below. With right 20, a box 100 wide in a
        // block of 400 starts at 280. With neither set, it goes to the start edge plus its margin,
        // not to where the flow would have put it.
        c.x = !in[3].is_auto() ? px(in[3], cbw) + px(s.margin[3], cbw)
              : !in[1].is_auto() ? cbw - px(in[1], cbw) - c.w - px(s.margin[1], cbw) : px(s.margin[3], cbw);
        c.y = !in[0].is_auto() ? px(in[0], cbh) + px(s.margin[0], cbw)
              : !in[2].is_auto() ? cbh - px(in[2], cbh) - c.h - px(s.margin[2], cbw) : px(s.margin[0], cbw);
    }

    // Relative offsets, then absolute positions for drawing and hit testing.
    void place(Element& e, float ox, float oy, float cbw, float cbh) {
        // Applied after the layout, so siblings stay where they were. The offset is added to the
        // stored position, which means place() may run only once after each lay().
        if (!e.is_text() && e.style.position == Position::relative) {
            const Length* in = e.style.inset;
            if (!in[3].is_auto()) e.x += px(in[3], cbw);
            else if (!in[1].is_auto()) e.x -= px(in[1], cbw);
            if (!in[0].is_auto()) e.y += px(in[0], cbh);
            else if (!in[2].is_auto()) e.y -= px(in[2], cbh);
        }
        // The parent's absolute position has to be known first, hence the walk from the root down.
        // Children that are not displayed are skipped and keep whatever positions they had.
        e.abs_x = ox + e.x;
        e.abs_y = oy + e.y;
        for (auto& c : e.children)
            if (c->displayed()) place(*c, e.abs_x, e.abs_y, e.w, e.h);
    }
};

}  // namespace

// Computes the style of `e` and then of its subtree, because children inherit finished values. A
// template is skipped with everything below it. Elements hidden by display none are still styled,
// since the cascade is what decides whether they show.
void Context::compute_styles(Element& e, const ComputedStyle* parent) {
    if (e.is_template) return;
    if (e.is_text()) {
        // Text takes its parent's whole style, apart from display and position, which would
        // otherwise make it a block or take it out of the flow.
        e.style = parent ? *parent : ComputedStyle{};
        e.style.display = Display::inline_;
        e.style.position = Position::static_;
        return;
    }
    // Starts from the defaults and copies the inherited properties alone, so box properties such
    // as margins and backgrounds do not leak into children.
    ComputedStyle s;
    if (parent) {
        s.color = parent->color;
        s.font_family = parent->font_family;
        s.font_weight = parent->font_weight;
        s.font_size = parent->font_size;
        s.line_height = parent->line_height;
        s.letter_spacing = parent->letter_spacing;
        s.text_align = parent->text_align;
        s.nowrap = parent->nowrap;
        s.shadow_color = parent->shadow_color;
        s.shadow_x = parent->shadow_x;
        s.shadow_y = parent->shadow_y;
        s.pointer = parent->pointer;
    }
    std::vector<const Rule*> hits;
    for (const auto& r : sheet_.rules)
        if (matches(e, r.selector)) hits.push_back(&r);
    // Weakest first: lower specificity, then the earlier rule. The strongest rule is applied last
    // and overwrites the others.
    std::stable_sort(hits.begin(), hits.end(), [](const Rule* a, const Rule* b) {
        return a->selector.specificity != b->selector.specificity ? a->selector.specificity < b->selector.specificity
                                                                  : a->order < b->order;
    });
    for (const Rule* r : hits)
        for (const auto& d : r->declarations) apply(s, d, dp_ratio_, parent);
    e.style = s;
    // Must follow the assignment above, as it modifies e.style, and precede the children, so that
    // they inherit animated values.
    apply_animation(e);
    // This pass raises the flag but does not lower it. An animation on an element that is not
    // displayed does not count.
    if (e.animating && e.displayed()) any_animation_ = true;
    for (auto& c : e.children) compute_styles(*c, &e.style);
}

// Overlays the current keyframe values on the cascaded style. Time runs from start_time_, which
// all animations share, and not from the moment an element appeared.
void Context::apply_animation(Element& e) {
    e.animating = false;
    const ComputedStyle& s = e.style;
    if (s.animation.empty() || s.anim_duration <= 0) return;
    auto kf = sheet_.keyframes.find(s.animation);
    if (kf == sheet_.keyframes.end()) return;
    const double elapsed = std::max(0.0, clock_() - start_time_);
    double cycles = elapsed / s.anim_duration;
    // A negative count repeats for ever. A finished animation holds its last position by stopping
    // just short of the final cycle: with one iteration, cycle is 0 and t rounds to 1, where
    // exactly 1 would give cycle 1 and t 0, the first frame again.
    if (s.anim_iterations >= 0 && cycles >= s.anim_iterations) cycles = s.anim_iterations - 1e-9;
    else e.animating = true;
    const long cycle = static_cast<long>(std::floor(cycles));
    float t = static_cast<float>(cycles - static_cast<double>(cycle));
    // Odd cycles run backwards, so 1.25 cycles gives t 0.75.
    if (s.anim_alternate && (cycle % 2) == 1) t = 1 - t;
    // Easing bends the time of the whole cycle before a keyframe pair is chosen, rather than
    // within each pair.
    if (s.anim_ease) t = ease_cubic_in_out(t);
    const auto& frames = kf->second;
    // Finds the pair of frames around t. This relies on at least two frames in rising order of
    // offset. For offsets 0, 0.5 and 1, t 0.7 selects the second pair, and f is 0.2 / 0.5 = 0.4.
    std::size_t i = 0;
    while (i + 2 < frames.size() && t > frames[i + 1].offset) ++i;
    const Keyframe& a = frames[i];
    const Keyframe& b = frames[i + 1];
    const float span = b.offset - a.offset;
    // Two frames at the same offset give no span to divide by, so the later one applies in full.
    const float f = span > 0 ? std::clamp((t - a.offset) / span, 0.0f, 1.0f) : 1.0f;
    // Lengths of the same unit are interpolated; anything else jumps at the end.
    for (const auto& da : a.declarations) {
        // Starts with the earlier frame's value, which stays if the later frame lacks the
        // property. From 10px to 20px, f 0.4 gives 14px.
        Declaration mixed = da;
        for (const auto& db : b.declarations) {
            if (db.prop != da.prop) continue;
            if (da.value.kind == Value::Kind::length && db.value.kind == Value::Kind::length &&
                da.value.length.unit == db.value.length.unit)
                mixed.value.length.value = da.value.length.value + (db.value.length.value - da.value.length.value) * f;
            else if (f >= 1)
                mixed = db;
        }
        // dp is converted here, after mixing, so two dp lengths count as the same unit above.
        apply(e.style, mixed, dp_ratio_, nullptr);
    }
}

// Needs the styles from compute_styles. It sizes the tree from the viewport down and then fixes
// the absolute positions; without a root it does nothing.
void Context::layout() {
    if (!root_) return;
    Layouter l{fonts_};
    const float w = static_cast<float>(width_), h = static_cast<float>(height_);
    Element& r = *root_;
    if (r.style.position == Position::absolute) {
        l.lay_absolute(r, w, h);
    } else {
        // A root in flow spans the viewport less its margins, whatever width its style gives. Its
        // height follows its style or content.
        l.lay(r, w - Layouter::margins_h(r.style, w), -1, w, h);
        r.x = px(r.style.margin[3], w);
        r.y = px(r.style.margin[0], w);
    }
    l.place(r, 0, 0, w, h);
}

}  // namespace tw::ui
