// Turns the laid-out tree into triangles: backgrounds, borders and glyphs in
// document order, with a scissor rectangle for overflow: hidden.
#include <algorithm>
#include <cmath>

#include "ui/context.h"

namespace tw::ui {
namespace {

// The centre of the atlas's solid corner.
constexpr float kSolidU = 2.0f, kSolidV = 2.0f;

// Appends six vertices, two triangles sharing the edge from top right to bottom left, with no
// index buffer. An empty, inverted or fully transparent quad adds nothing, so callers need not
// test for zero borders or clear backgrounds.
void quad(DrawBatch& b, float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1, Color c) {
    if (x1 <= x0 || y1 <= y0 || c.a == 0) return;
    const Vertex tl{x0, y0, u0, v0, c.r, c.g, c.b, c.a}, tr{x1, y0, u1, v0, c.r, c.g, c.b, c.a};
    const Vertex bl{x0, y1, u0, v1, c.r, c.g, c.b, c.a}, br{x1, y1, u1, v1, c.r, c.g, c.b, c.a};
    b.vertices.insert(b.vertices.end(), {tl, tr, bl, tr, br, bl});
}

// With all four corners on the same solid texel, the colour alone decides the result, so boxes and
// glyphs can share a batch.
void rect(DrawBatch& b, float x0, float y0, float x1, float y1, Color c) {
    quad(b, x0, y0, x1, y1, kSolidU, kSolidV, kSolidU, kSolidV, c);
}

}  // namespace

// Appends to the last batch in the list, so one must exist before the first call. Returning on an
// element that is not displayed skips its whole subtree.
void Context::paint(const Element& e, DrawBatch clip) {
    if (!e.displayed()) return;
    DrawBatch* batch = &draw_list_.batches.back();
    if (e.is_text()) {
        const ComputedStyle& s = e.style;
        const int face = fonts_ ? fonts_->find_face(s.font_family, s.font_weight) : -1;
        if (face < 0) return;
        const int size = std::max(1, static_cast<int>(std::lround(s.font_size)));
        const FontMetrics m = fonts_->metrics(face, size);
        // A bare 1.5 and 150% both give 30 for a 20 pixel font; other units are used as they
        // stand. If ascent plus descent is 24, half of the spare 6 goes above the text.
        const float lh = s.line_height.unit == Unit::number ? s.font_size * s.line_height.value
                         : s.line_height.unit == Unit::percent ? s.font_size * s.line_height.value / 100.0f
                                                                 : s.line_height.value;
        const float half_leading = (lh - (m.ascent + m.descent)) / 2;
        auto draw = [&](float dx, float dy, Color c) {
            for (const auto& line : e.lines) {
                // The start of each line and its baseline snap to whole pixels; letter spacing
                // then adds up unrounded.
                float pen = std::round(e.abs_x + line.x + dx);
                const float base = std::round(e.abs_y + line.y + half_leading + m.ascent + dy);
                for (char32_t ch : line.text) {
                    const Glyph& g = fonts_->glyph(face, size, ch);
                    if (g.w > 0) {
                        const float x0 = pen + static_cast<float>(g.left), y0 = base - static_cast<float>(g.top);
                        quad(*batch, x0, y0, x0 + static_cast<float>(g.w), y0 + static_cast<float>(g.h),
                             static_cast<float>(g.x), static_cast<float>(g.y), static_cast<float>(g.x + g.w),
                             static_cast<float>(g.y + g.h), c);
                    }
                    pen += g.advance + s.letter_spacing;
                }
            }
        };
        // Drawn first so that the text covers its own shadow.
        if (s.shadow_color.a > 0) draw(s.shadow_x, s.shadow_y, s.shadow_color);
        draw(0, 0, s.color);
        return;
    }
    const ComputedStyle& s = e.style;
    const float x0 = e.abs_x, y0 = e.abs_y, x1 = e.abs_x + e.w, y1 = e.abs_y + e.h;
    const float pw = e.parent ? e.parent->w : static_cast<float>(width_);
    const float bt = px(s.border[0], pw), br = px(s.border[1], pw), bb = px(s.border[2], pw), bl = px(s.border[3], pw);
    rect(*batch, x0, y0, x1, y1, s.background);
    rect(*batch, x0, y0, x1, y0 + bt, s.border_color[0]);
    rect(*batch, x0, y1 - bb, x1, y1, s.border_color[2]);
    // The side borders run between the top and bottom ones, so translucent corners are not blended
    // twice.
    rect(*batch, x0, y0 + bt, x0 + bl, y1 - bb, s.border_color[3]);
    rect(*batch, x1 - br, y0 + bt, x1, y1 - bb, s.border_color[1]);
    if (s.overflow_hidden) {
        // Children of a clipping box go into a batch of their own with the scissor set.
        DrawBatch inner;
        inner.clip = true;
        // Rounding outwards keeps partly covered edge pixels: 10.4 to 99.2 becomes 10 to 100.
        int cx0 = static_cast<int>(std::floor(x0 + bl)), cy0 = static_cast<int>(std::floor(y0 + bt));
        int cx1 = static_cast<int>(std::ceil(x1 - br)), cy1 = static_cast<int>(std::ceil(y1 - bb));
        if (clip.clip) {
            cx0 = std::max(cx0, clip.clip_x);
            cy0 = std::max(cy0, clip.clip_y);
            cx1 = std::min(cx1, clip.clip_x + clip.clip_w);
            cy1 = std::min(cy1, clip.clip_y + clip.clip_h);
        }
        inner.clip_x = cx0;
        inner.clip_y = cy0;
        // A box that misses the outer clip, say 200 to 300 against 0 to 100, gets width 0 instead
        // of -100.
        inner.clip_w = std::max(0, cx1 - cx0);
        inner.clip_h = std::max(0, cy1 - cy0);
        DrawBatch shape = inner;
        // This can move the list's storage, so batch must not be used from here on; each child
        // call fetches the last batch anew.
        draw_list_.batches.push_back(std::move(inner));
        for (const auto& c : e.children) paint(*c, shape);
        // Back to the outer clip for what follows.
        clip.vertices.clear();
        draw_list_.batches.push_back(std::move(clip));
        return;
    }
    for (const auto& c : e.children) paint(*c, clip);
}

}  // namespace tw::ui
