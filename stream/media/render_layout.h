#pragma once
// The picture's place on the output: scale modes and the layout rectangles.
#include <cstdint>

namespace tw {

// 0 fit (whole picture, aspect kept, bars around), 1 fill (whole output,
// picture cropped, aspect kept), 2 stretch (whole picture on the whole output).
using ScaleMode = std::uint8_t;
inline constexpr ScaleMode kScaleFit = 0;
inline constexpr ScaleMode kScaleFill = 1;
inline constexpr ScaleMode kScaleStretch = 2;

// "fit", "fill" or "stretch"; "fit" for any other value.
const char* scale_mode_name(ScaleMode mode);

// The renderer's last picture layout, used to map window to host coordinates.
struct RenderLayout {
    std::int32_t output_width = 0;
    std::int32_t output_height = 0;
    std::int32_t stream_width = 0;
    std::int32_t stream_height = 0;
    std::uint8_t mode = 0;
    std::int32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0;  // picture pixels
    std::int32_t dst_x = 0, dst_y = 0, dst_w = 0, dst_h = 0;  // output pixels
};

struct LayoutRect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const LayoutRect&) const = default;
};

// Source rectangle (in the picture) and destination rectangle (in the output)
// for a scale mode; both all zero when any size is not positive. Modes other
// than 1 and 2 are laid out as fit.
void compute_layout_rects(std::int32_t output_width, std::int32_t output_height, std::int32_t stream_width,
                          std::int32_t stream_height, std::uint8_t mode, LayoutRect& src, LayoutRect& dst);

}  // namespace tw
