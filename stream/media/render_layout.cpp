/*
 * Works out which part of the picture is shown and where it lands on the output. One scale factor
 * for both axes keeps the aspect: fill takes the larger and crops src, fit takes the smaller and
 * shrinks dst, while stretch leaves both rectangles whole.
 */
#include "media/render_layout.h"

#include <algorithm>
#include <cmath>

namespace tw {

const char* scale_mode_name(ScaleMode mode) {
    switch (mode) {
    case kScaleFill: return "fill";
    case kScaleStretch: return "stretch";
    default: return "fit";
    }
}

void compute_layout_rects(std::int32_t output_width, std::int32_t output_height, std::int32_t stream_width,
                          std::int32_t stream_height, std::uint8_t mode, LayoutRect& src, LayoutRect& dst) {
    src = LayoutRect{};
    dst = LayoutRect{};
    if (output_width <= 0 || output_height <= 0 || stream_width <= 0 || stream_height <= 0) return;
    src = LayoutRect{0, 0, stream_width, stream_height};
    dst = LayoutRect{0, 0, output_width, output_height};
    if (mode == kScaleStretch) return;
    const double sx = static_cast<double>(output_width) / stream_width;
    const double sy = static_cast<double>(output_height) / stream_height;
    if (mode == kScaleFill) {
        // A 1920x1080 picture on 1920x1200 gives s = 1.111, so src is 1728x1080 at x = 96. The
        // clamp keeps at least one pixel and stays inside the picture after rounding.
        const double s = std::max(sx, sy);
        src.w = std::clamp<std::int32_t>(static_cast<std::int32_t>(std::lround(output_width / s)), 1, stream_width);
        src.h = std::clamp<std::int32_t>(static_cast<std::int32_t>(std::lround(output_height / s)), 1, stream_height);
        src.x = (stream_width - src.w) / 2;
        src.y = (stream_height - src.h) / 2;
        return;
    }
    // The same sizes give s = 1, so dst is 1920x1080 at y = 60, with equal bars above and below.
    const double s = std::min(sx, sy);
    dst.w = static_cast<std::int32_t>(std::lround(s * stream_width));
    dst.w = std::min(std::max(dst.w, 1), output_width);
    dst.h = static_cast<std::int32_t>(std::lround(s * stream_height));
    dst.h = std::min(std::max(dst.h, 1), output_height);
    dst.x = (output_width - dst.w) / 2;
    dst.y = (output_height - dst.h) / 2;
}

}  // namespace tw
