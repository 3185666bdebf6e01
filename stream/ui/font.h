#pragma once
// Font faces from memory through FreeType, rasterised on demand into one
// 8-bit coverage atlas. Texel (0, 0) to (1, 1) of the atlas is solid, so
// plain rectangles draw from the same texture as glyphs.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tw::ui {

std::u32string utf8_decode(std::string_view s);

struct Glyph {
    // Atlas rectangle in texels; w or h 0 for a glyph without pixels (space).
    int x = 0, y = 0, w = 0, h = 0;
    int left = 0, top = 0;  // bitmap offset from the pen position (top is above the baseline)
    float advance = 0;
};

struct FontMetrics {
    float ascent = 0;   // above the baseline, positive
    float descent = 0;  // below the baseline, positive
};

class FontEngine {
public:
    static constexpr int kAtlasSize = 1024;

    FontEngine();
    ~FontEngine();
    FontEngine(const FontEngine&) = delete;
    FontEngine& operator=(const FontEngine&) = delete;

    // The data must stay valid while the engine lives. False (and a log line)
    // when FreeType cannot read it.
    bool add_face(const std::uint8_t* data, std::size_t size, const std::string& family, int weight);
    std::size_t face_count() const { return faces_.size(); }
    // The face of `family` with the nearest weight; without that family the
    // first face registered; -1 when there is none.
    int find_face(const std::string& family, int weight) const;
    bool has_glyph(int face, char32_t code) const;

    FontMetrics metrics(int face, int pixel_size);
    const Glyph& glyph(int face, int pixel_size, char32_t code);
    float text_width(int face, int pixel_size, std::u32string_view text, float letter_spacing);

    const std::vector<std::uint8_t>& atlas() const { return atlas_; }
    // Grows whenever new glyphs land in the atlas.
    std::uint64_t atlas_version() const { return atlas_version_; }

private:
    struct Face {
        void* ft_face = nullptr;
        std::string family;
        int weight = 400;
    };
    bool set_size(int face, int pixel_size);
    bool place(int w, int h, int& x, int& y);

    void* library_ = nullptr;
    std::vector<Face> faces_;
    std::map<std::tuple<int, int, char32_t>, Glyph> glyphs_;
    std::vector<std::uint8_t> atlas_;
    std::uint64_t atlas_version_ = 1;
    int shelf_x_ = 4, shelf_y_ = 0, shelf_h_ = 4;
    bool atlas_full_reported_ = false;
};

}  // namespace tw::ui
