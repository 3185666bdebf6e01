#pragma once
// The arithmetic of the client-drawn cursor, apart from SDL: the picture
// layout that maps window pixels to host coordinates, the cursor's scale
// for that layout, and the resampling of a cursor shape to that scale.
#include <cstdint>

#include "media/cursor_feed.h"

namespace tw {

// The renderer's last picture layout: back-buffer size, picture size, scale
// mode, and where the picture's source rectangle lands in the back buffer.
struct CursorRenderLayout {
    std::int32_t output_width = 0;
    std::int32_t output_height = 0;
    std::int32_t stream_width = 0;
    std::int32_t stream_height = 0;
    std::uint8_t mode = 0;  // 0 fit, 1 fill, 2 stretch
    std::int32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0;
    std::int32_t dst_x = 0, dst_y = 0, dst_w = 0, dst_h = 0;
};

// Window size plus the layout; all zero unless every size is above 0.
struct CursorMapping {
    std::int32_t window_width = 0;
    std::int32_t window_height = 0;
    CursorRenderLayout layout;

    bool valid() const;
    static CursorMapping make(std::int32_t window_width, std::int32_t window_height, const CursorRenderLayout& layout);
};

// A window pixel (x, y) as the 0..65535 pointer coordinates of the picture,
// clamped to its edges.
std::uint16_t window_to_host_x(const CursorMapping& m, double x);
std::uint16_t window_to_host_y(const CursorMapping& m, double y);
// The host's pointer (host pixels on a host_w x host_h screen) as a window pixel.
std::int32_t host_to_window_x(const CursorMapping& m, double hx, double host_w);
std::int32_t host_to_window_y(const CursorMapping& m, double hy, double host_h);

// The factor a host cursor is drawn at so it matches the picture's scale: 1
// when the mapping is invalid, the host size unknown, or within 10 % of 1;
// otherwise clamped to 0.25 .. 4.
double cursor_scale(const CursorMapping& m, std::uint16_t host_w, std::uint16_t host_h);

// The shape resampled by s (4 x 4 samples per pixel, alpha-weighted colour);
// an unscaled copy for s = 1, s <= 0 or an invalid shape.
CursorShape resample_cursor(const CursorShape& shape, double s);

}  // namespace tw
