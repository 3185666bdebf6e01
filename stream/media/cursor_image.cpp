/*
 * Converts points between window pixels and the host's pointer range, and works out and applies
 * the scale a cursor is drawn at. A CursorMapping carries the sizes, and make hands one out only
 * after valid has accepted it or zeroed it. The per-axis functions pick their axis's fields and
 * pass them to to_host or to_window, which run the same chain of steps in opposite directions.
 * cursor_scale yields the factor that resample_cursor takes. Nothing is kept between calls.
 */
#include "media/cursor_image.h"

#include <algorithm>
#include <cmath>

namespace tw {

bool CursorMapping::valid() const {
    // Each of these sizes is a divisor in to_host or to_window, so 0 is refused. The offsets are
    // not tested, as 0 is an ordinary value for them.
    const auto& l = layout;
    return window_width > 0 && window_height > 0 && l.output_width > 0 && l.output_height > 0 &&
           l.stream_width > 0 && l.stream_height > 0 && l.src_w > 0 && l.src_h > 0 && l.dst_w > 0 && l.dst_h > 0;
}

CursorMapping CursorMapping::make(std::int32_t window_width, std::int32_t window_height,
                                  const CursorRenderLayout& layout) {
    CursorMapping m;
    m.window_width = window_width;
    m.window_height = window_height;
    m.layout = layout;
    if (!m.valid()) m = CursorMapping{};
    return m;
}

namespace {

// Adding 0.5 takes the pixel's centre. For y = 60 in a 1200-row window and output, with a 1080-row
// picture at dst 60: 60.5 - 60 = 0.5, divided by 1080 and times 65536 is 30.3, so 30. A point in
// the bar above goes negative and clamps to 0.
std::uint16_t to_host(double pos, double window, double output, double dst, double dst_len, double src,
                      double src_len, double stream) {
    double v = (((pos + 0.5) * output / window - dst) * src_len / dst_len + src) / stream;
    v = std::clamp(v, 0.0, 1.0);
    // v = 1.0 gives 65536, one more than 16 bits hold, hence the second clamp to 65535.
    return static_cast<std::uint16_t>(std::clamp(std::floor(v * 65536.0), 0.0, 65535.0));
}

// There is no clamp here: a host point in a cropped part of the picture lands outside the window.
// floor keeps -0.5 at -1, where a bare cast would move it to pixel 0. Host row 540 of 1080 in the
// layout above gives 540.5 + 60 = 600.5, so 600.
std::int32_t to_window(double host, double host_len, double stream, double src, double src_len, double dst,
                       double dst_len, double window, double output) {
    return static_cast<std::int32_t>(
        std::floor(((((host + 0.5) / host_len) * stream - src) * dst_len / src_len + dst) * window / output));
}

}  // namespace

// Like the three functions below, this needs a mapping whose valid() is true, because the divisors
// are not checked again.
std::uint16_t window_to_host_x(const CursorMapping& m, double x) {
    const auto& l = m.layout;
    return to_host(x, m.window_width, l.output_width, l.dst_x, l.dst_w, l.src_x, l.src_w, l.stream_width);
}

std::uint16_t window_to_host_y(const CursorMapping& m, double y) {
    const auto& l = m.layout;
    return to_host(y, m.window_height, l.output_height, l.dst_y, l.dst_h, l.src_y, l.src_h, l.stream_height);
}

std::int32_t host_to_window_x(const CursorMapping& m, double hx, double host_w) {
    const auto& l = m.layout;
    return to_window(hx, host_w, l.stream_width, l.src_x, l.src_w, l.dst_x, l.dst_w, m.window_width, l.output_width);
}

std::int32_t host_to_window_y(const CursorMapping& m, double hy, double host_h) {
    const auto& l = m.layout;
    return to_window(hy, host_h, l.stream_height, l.src_y, l.src_h, l.dst_y, l.dst_h, m.window_height,
                     l.output_height);
}

double cursor_scale(const CursorMapping& m, std::uint16_t host_w, std::uint16_t host_h) {
    if (!m.valid() || host_w == 0 || host_h == 0) return 1.0;
    const auto& l = m.layout;
    // A 3840-wide host streamed at 1920 and drawn 1:1 gives 1 * 1920 / 3840 = 0.5. The cast comes
    // first so that no step is an integer division.
    const double sx = static_cast<double>(l.dst_w) / l.src_w * l.stream_width / host_w;
    const double sy = static_cast<double>(l.dst_h) / l.src_h * l.stream_height / host_h;
    // Stretch can scale the axes differently; the smaller factor keeps the cursor's proportions.
    const double s = std::min(sx, sy);
    if (std::fabs(s - 1.0) < 0.1) return 1.0;
    return std::clamp(s, 0.25, 4.0);
}

CursorShape resample_cursor(const CursorShape& shape, double s) {
    if (!cursor_shape_valid(shape) || s <= 0.0 || s == 1.0) return shape;
    const int w = shape.width, h = shape.height;
    // Rounding can reach 0, as for 2 pixels at 0.2, so the side is held to at least 1.
    const int nw = std::clamp(static_cast<int>(std::lround(w * s)), 1, static_cast<int>(kCursorMaxSide));
    const int nh = std::clamp(static_cast<int>(std::lround(h * s)), 1, static_cast<int>(kCursorMaxSide));
    CursorShape out;
    out.id = shape.id;
    out.width = static_cast<std::uint16_t>(nw);
    out.height = static_cast<std::uint16_t>(nh);
    out.hot_x = static_cast<std::uint16_t>(std::min(shape.hot_x * nw / w, nw - 1));
    out.hot_y = static_cast<std::uint16_t>(std::min(shape.hot_y * nh / h, nh - 1));
    // The zero fill is also the result for pixels that the loop skips as transparent.
    out.rgba.assign(static_cast<std::size_t>(nw) * nh * 4, 0);
    // Centres of four equal parts of a pixel; the row formula below gives the same offsets. At
    // half size col_step is 2, so pixel 0 samples columns 0, 0, 1, 1.
    static constexpr double kOffsets[4] = {0.125, 0.375, 0.625, 0.875};
    const double row_step = static_cast<double>(h) / nh;
    const double col_step = static_cast<double>(w) / nw;
    for (int i = 0; i < nh; ++i) {
        int rows[4];
        for (int k = 0; k < 4; ++k)
            rows[k] = std::min(static_cast<int>(std::floor(row_step * (i + (k + 0.5) * 0.25))), h - 1);
        for (int j = 0; j < nw; ++j) {
            int cols[4];
            for (int o = 0; o < 4; ++o)
                cols[o] = std::min(static_cast<int>(std::floor((j + kOffsets[o]) * col_step)), w - 1);
            double sum[3] = {0, 0, 0};
            double alpha = 0;
            for (int r : rows) {
                for (int c : cols) {
                    const std::uint8_t* p = &shape.rgba[(static_cast<std::size_t>(r) * w + c) * 4];
                    const double a = p[3];
                    sum[0] += p[0] * a;
                    sum[1] += p[1] * a;
                    sum[2] += p[2] * a;
                    alpha += a;
                }
            }
            if (alpha <= 0) continue;  // all transparent: transparent black
            std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(i) * nw + j) * 4];
            // Colour is divided by the summed alpha, but alpha by the 16 samples. One opaque red
            // and one clear pixel merged give 8 * 255 = 2040: red stays 255 and alpha is 127.5,
            // rounded to 128.
            for (int ch = 0; ch < 3; ++ch) q[ch] = static_cast<std::uint8_t>(std::lround(sum[ch] / alpha));
            q[3] = static_cast<std::uint8_t>(std::lround(alpha / 16.0));
        }
    }
    return out;
}

}  // namespace tw
