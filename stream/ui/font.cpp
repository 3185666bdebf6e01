/*
 * Decodes UTF-8 and turns font data held in memory into measured, rasterised glyphs. A caller
 * picks a face index with find_face, then asks for metrics, widths or glyphs at a pixel size. Each
 * glyph request goes through one cache; a miss renders with FreeType, finds room through place()
 * and copies the coverage into the shared atlas. The atlas version rises with each copy, which
 * tells a renderer to upload again. Measuring text takes the same path, so it can also change the
 * atlas.
 */
#include "ui/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdlib>

#include "ui/log.h"

namespace tw::ui {

// Decodes by lead byte: its high bits give the number of continuation bytes, each of which adds
// six bits. E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
std::u32string utf8_decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // A byte that cannot lead, or a sequence cut off by the end of the string, yields one
        // U+FFFD and moves on a single byte, so decoding picks up again at the next valid lead
        // byte.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size() + (extra == 0 ? 1 : 0)) {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        if (!ok) {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        out += cp;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// The solid block is 4 by 4 texels. The shelf members start at x 4 with height 4, so place()
// cannot hand out any part of it.
FontEngine::FontEngine() : atlas_(static_cast<std::size_t>(kAtlasSize) * kAtlasSize, 0) {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) log(LogLevel::error, "FreeType did not start");
    library_ = lib;
    // The solid corner used for rectangles.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) atlas_[static_cast<std::size_t>(y) * kAtlasSize + x] = 255;
}

// Faces go before the library, because FT_Done_FreeType destroys the faces it still owns and a
// later FT_Done_Face would touch freed memory.
FontEngine::~FontEngine() {
    for (auto& f : faces_) FT_Done_Face(static_cast<FT_Face>(f.ft_face));
    if (library_) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

bool FontEngine::add_face(const std::uint8_t* data, std::size_t size, const std::string& family, int weight) {
    if (!library_ || !data || size == 0) {
        log(LogLevel::error, "font face '" + family + "' has no data");
        return false;
    }
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(static_cast<FT_Library>(library_), data, static_cast<FT_Long>(size), 0, &face) != 0) {
        log(LogLevel::error, "font face '" + family + "' " + std::to_string(weight) + " could not be read");
        return false;
    }
    faces_.push_back({face, family, weight});
    return true;
}

// The strict comparison gives ties to the face registered first. With weights 400 and 700, asking
// for 500 gives 400 (100 against 200 away).
int FontEngine::find_face(const std::string& family, int weight) const {
    int best = -1;
    int best_diff = 100000;
    for (std::size_t i = 0; i < faces_.size(); ++i) {
        if (faces_[i].family != family) continue;
        const int diff = std::abs(faces_[i].weight - weight);
        if (diff < best_diff) {
            best = static_cast<int>(i);
            best_diff = diff;
        }
    }
    if (best < 0 && !faces_.empty()) best = 0;
    return best;
}

bool FontEngine::has_glyph(int face, char32_t code) const {
    if (face < 0 || face >= static_cast<int>(faces_.size())) return false;
    // Index 0 is FreeType's missing glyph.
    return FT_Get_Char_Index(static_cast<FT_Face>(faces_[static_cast<std::size_t>(face)].ft_face), code) != 0;
}

// The size is state inside the FreeType face, shared by all its users, so metrics() and glyph()
// set it again before each read.
bool FontEngine::set_size(int face, int px) {
    if (face < 0 || face >= static_cast<int>(faces_.size()) || px <= 0) return false;
    return FT_Set_Pixel_Sizes(static_cast<FT_Face>(faces_[static_cast<std::size_t>(face)].ft_face), 0,
                              static_cast<FT_UInt>(px)) == 0;
}

FontMetrics FontEngine::metrics(int face, int px) {
    if (!set_size(face, px)) return {static_cast<float>(px) * 0.8f, static_cast<float>(px) * 0.2f};
    const FT_Face f = static_cast<FT_Face>(faces_[static_cast<std::size_t>(face)].ft_face);
    // FreeType counts in 1/64 pixel and gives the descender as negative, hence the division and
    // the sign change.
    return {static_cast<float>(f->size->metrics.ascender) / 64.0f,
            static_cast<float>(-f->size->metrics.descender) / 64.0f};
}

// Packs glyphs left to right on shelves, each as tall as its tallest glyph, with one texel between
// neighbours. From the initial state a 10 by 12 glyph lands at (4, 0) and the next starts at x 15;
// a new shelf would then begin at y 13.
bool FontEngine::place(int w, int h, int& x, int& y) {
    if (shelf_x_ + w + 1 > kAtlasSize) {
        shelf_y_ += shelf_h_ + 1;
        shelf_x_ = 0;
        shelf_h_ = 0;
    }
    if (shelf_y_ + h + 1 > kAtlasSize || w + 1 > kAtlasSize) return false;
    x = shelf_x_;
    y = shelf_y_;
    shelf_x_ += w + 1;
    if (h > shelf_h_) shelf_h_ = h;
    return true;
}

// The returned reference stays valid as more glyphs arrive, since map nodes do not move.
const Glyph& FontEngine::glyph(int face, int px, char32_t code) {
    const auto key = std::make_tuple(face, px, code);
    if (auto it = glyphs_.find(key); it != glyphs_.end()) return it->second;
    Glyph g;
    if (set_size(face, px)) {
        const FT_Face f = static_cast<FT_Face>(faces_[static_cast<std::size_t>(face)].ft_face);
        if (FT_Load_Char(f, code, FT_LOAD_RENDER) == 0) {
            const FT_Bitmap& bm = f->glyph->bitmap;
            // The advance is stored before room is sought, so a glyph that finds no place in the
            // atlas still takes up its width in a line.
            g.advance = static_cast<float>(f->glyph->advance.x) / 64.0f;
            g.left = f->glyph->bitmap_left;
            g.top = f->glyph->bitmap_top;
            const int w = static_cast<int>(bm.width), h = static_cast<int>(bm.rows);
            if (w > 0 && h > 0 && bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
                int x = 0, y = 0;
                if (place(w, h, x, y)) {
                    for (int r = 0; r < h; ++r)
                        for (int c = 0; c < w; ++c)
                            atlas_[static_cast<std::size_t>(y + r) * kAtlasSize + static_cast<std::size_t>(x + c)] =
                                bm.buffer[r * bm.pitch + c];
                    g.x = x;
                    g.y = y;
                    g.w = w;
                    g.h = h;
                    ++atlas_version_;
                } else if (!atlas_full_reported_) {
                    atlas_full_reported_ = true;
                    log(LogLevel::warning, "glyph atlas is full; further glyphs are not drawn");
                }
            }
        }
    }
    // Failures are cached too, as an empty glyph, so they are not tried again on each call.
    return glyphs_.emplace(key, g).first->second;
}

// Spacing follows every character, the last included: advances 8 and 9 with spacing 1 give 19.
float FontEngine::text_width(int face, int px, std::u32string_view text, float letter_spacing) {
    float w = 0;
    for (char32_t c : text) w += glyph(face, px, c).advance + letter_spacing;
    return w;
}

}  // namespace tw::ui
