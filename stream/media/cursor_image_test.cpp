/*
 * Checks the pointer mapping, the cursor scale and the resampling against values worked out by
 * hand. The layout and shape helpers store numbers without checking them, so they can build
 * invalid input too. Mappings are made through CursorMapping::make, which lets the tests see both
 * its accepted and its zeroed results. Two tests run over tables and print the case's name on a
 * failure. The tests share no state, so their order does not matter.
 */
#include "media/cursor_image.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// src and dst are x, y, width, height. They are written out rather than computed, so these tests
// do not depend on the renderer's layout code. mode is stored, but the mapping functions do not
// read it.
CursorRenderLayout layout(int ow, int oh, int sw, int sh, std::uint8_t mode, std::array<int, 4> src,
                          std::array<int, 4> dst) {
    CursorRenderLayout l;
    l.output_width = ow;
    l.output_height = oh;
    l.stream_width = sw;
    l.stream_height = sh;
    l.mode = mode;
    l.src_x = src[0], l.src_y = src[1], l.src_w = src[2], l.src_h = src[3];
    l.dst_x = dst[0], l.dst_y = dst[1], l.dst_w = dst[2], l.dst_h = dst[3];
    return l;
}

TEST(CursorMapping, WindowPixelsMapThroughTheLayout) {
    // Output 1920x1200 showing a 1920x1080 picture, as the renderer lays it out.
    const auto fit = layout(1920, 1200, 1920, 1080, 0, {0, 0, 1920, 1080}, {0, 60, 1920, 1080});
    // Filling 1200 rows from 1080 scales by 10/9, so 1920 / (10/9) = 1728 source columns are
    // visible, and (1920 - 1728) / 2 = 96 are cropped on each side.
    const auto fill = layout(1920, 1200, 1920, 1080, 1, {96, 0, 1728, 1080}, {0, 0, 1920, 1200});
    const auto stretch = layout(1920, 1200, 1920, 1080, 2, {0, 0, 1920, 1080}, {0, 0, 1920, 1200});
    // A 5:4 picture pillarboxed on a wide output.
    const auto pillar = layout(1920, 1080, 1280, 1024, 0, {0, 0, 1280, 1024}, {285, 0, 1350, 1080});
    // In the pillar layout 1280 * 1080 / 1024 = 1350 columns are used, leaving (1920 - 1350) / 2 =
    // 285 on each side.
    struct Case {
        const char* name;
        CursorRenderLayout layout;
        int window_w, window_h;
        double x, y;
        std::uint16_t hx, hy;
    };
    // The fill case at x = 0 gives (0.5 * 1728 / 1920 + 96) / 1920 * 65536 = 3292.2, so 3292 and
    // not 0. In the half-size window, x = 480 becomes 480.5 * 2 = 961 output pixels, and 961 /
    // 1920 * 65536 gives 32802.
    const Case cases[] = {
        {"fit, top left of the picture", fit, 1920, 1200, 0, 60, 17, 30},
        {"fit, in the top letterbox", fit, 1920, 1200, 0, 30, 17, 0},
        {"fit, in the bottom letterbox", fit, 1920, 1200, 1919, 1190, 65518, 65535},
        {"fit, centre", fit, 1920, 1200, 960, 600, 32785, 32798},
        {"fill, left edge shows the cropped picture's left", fill, 1920, 1200, 0, 0, 3292, 27},
        {"fill, right edge", fill, 1920, 1200, 1919, 1199, 62243, 65508},
        {"stretch, centre", stretch, 1920, 1200, 960, 600, 32785, 32795},
        {"fit, window at half the output size (high DPI)", fit, 960, 600, 480, 300, 32802, 32828},
        {"left of the destination", pillar, 1920, 1080, 100, 540, 0, 32798},
        {"right of the destination", pillar, 1920, 1080, 1800, 540, 65535, 32798},
    };
    for (const auto& c : cases) {
        const auto m = CursorMapping::make(c.window_w, c.window_h, c.layout);
        // Asserted before the conversions, since they divide by the mapping's sizes.
        ASSERT_TRUE(m.valid()) << c.name;
        EXPECT_EQ(window_to_host_x(m, c.x), c.hx) << c.name;
        EXPECT_EQ(window_to_host_y(m, c.y), c.hy) << c.name;
    }
}

TEST(CursorMapping, HostPositionsMapBackIntoTheWindow) {
    const auto fit = layout(1920, 1200, 1920, 1080, 0, {0, 0, 1920, 1080}, {0, 60, 1920, 1080});
    const auto m = CursorMapping::make(1920, 1200, fit);
    EXPECT_EQ(host_to_window_x(m, 960, 1920), 960);
    EXPECT_EQ(host_to_window_y(m, 540, 1080), 600);
    // The picture's first host row lands just under the 60-row top bar.
    EXPECT_EQ(host_to_window_y(m, 0, 1080), 60);
    const auto half = CursorMapping::make(960, 600, fit);
    // The last host column gives 1919.5 * 960 / 1920 = 959.75, so 959, still inside the 960-wide
    // window.
    EXPECT_EQ(host_to_window_x(half, 1919, 1920), 959);
    // A host screen twice the stream size.
    EXPECT_EQ(host_to_window_x(m, 1920, 3840), 960);
}

TEST(CursorMapping, AnyZeroSizeMakesTheMappingInvalidAndZero) {
    const auto good = layout(1920, 1200, 1920, 1080, 0, {0, 0, 1920, 1080}, {0, 60, 1920, 1080});
    auto bad = good;
    bad.dst_h = 0;
    EXPECT_FALSE(CursorMapping::make(1920, 1200, bad).valid());
    // The output width was good in the input; 0 shows that make drops the whole layout, not just
    // the bad field.
    EXPECT_EQ(CursorMapping::make(1920, 1200, bad).layout.output_width, 0);
    EXPECT_FALSE(CursorMapping::make(0, 1200, good).valid());
    bad = good;
    // Negative sizes are refused like zero, since valid asks for more than 0.
    bad.stream_width = -1;
    EXPECT_FALSE(CursorMapping::make(1920, 1200, bad).valid());
    // The control case: the unchanged layout passes, so each refusal above comes from its one bad
    // size.
    EXPECT_TRUE(CursorMapping::make(1920, 1200, good).valid());
}

TEST(CursorScale, FollowsThePictureScaleWithinLimits) {
    struct Case {
        const char* name;
        CursorRenderLayout layout;
        std::uint16_t host_w, host_h;
        double scale;
    };
    // The raw factors of the held cases are 192 / 1920 = 0.1, raised to 0.25, and 3840 / 640 = 6,
    // lowered to 4. The 0.95 case is within 0.1 of 1, so it becomes exactly 1.
    const Case cases[] = {
        {"half size, host at stream size", layout(960, 540, 1920, 1080, 0, {0, 0, 1920, 1080}, {0, 0, 960, 540}),
         1920, 1080, 0.5},
        {"0.95 is not scaled", layout(1824, 1026, 1920, 1080, 0, {0, 0, 1920, 1080}, {0, 0, 1824, 1026}), 1920,
         1080, 1.0},
        {"host screen twice the stream", layout(1920, 1080, 1920, 1080, 0, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}),
         3840, 2160, 0.5},
        {"tiny picture is held at 0.25", layout(192, 108, 1920, 1080, 0, {0, 0, 1920, 1080}, {0, 0, 192, 108}),
         1920, 1080, 0.25},
        {"huge picture is held at 4", layout(3840, 2160, 640, 360, 0, {0, 0, 640, 360}, {0, 0, 3840, 2160}), 640,
         360, 4.0},
        {"host size unknown", layout(960, 540, 1920, 1080, 0, {0, 0, 1920, 1080}, {0, 0, 960, 540}), 0, 0, 1.0},
        {"no layout", CursorRenderLayout{}, 1920, 1080, 1.0},
    };
    for (const auto& c : cases) {
        // The window takes the output's size. For the empty layout that makes it 0x0, so the
        // mapping is invalid and the scale falls back to 1.
        const auto m = CursorMapping::make(c.layout.output_width, c.layout.output_height, c.layout);
        EXPECT_DOUBLE_EQ(cursor_scale(m, c.host_w, c.host_h), c.scale) << c.name;
    }
}

// The pixels are moved in as they come: neither their count nor the hot spot is checked against
// the size, which the invalid-shape case relies on.
CursorShape shape(std::uint16_t w, std::uint16_t h, std::uint16_t hx, std::uint16_t hy,
                  std::vector<std::uint8_t> rgba) {
    CursorShape s;
    s.id = 1;
    s.width = w;
    s.height = h;
    s.hot_x = hx;
    s.hot_y = hy;
    s.rgba = std::move(rgba);
    return s;
}

TEST(CursorResample, HalvesA32PixelCursorTo16) {
    std::vector<std::uint8_t> px;
    for (int i = 0; i < 32 * 32; ++i) px.insert(px.end(), {10, 20, 30, 255});
    const auto out = resample_cursor(shape(32, 32, 5, 7, px), 0.5);
    EXPECT_EQ(out.width, 16);
    EXPECT_EQ(out.height, 16);
    // Hot spots are cut down, not rounded: 5 * 16 / 32 = 2 and 7 * 16 / 32 = 3.
    EXPECT_EQ(out.hot_x, 2);
    EXPECT_EQ(out.hot_y, 3);
    ASSERT_EQ(out.rgba.size(), 16u * 16u * 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(out.rgba.begin(), out.rgba.begin() + 4),
              (std::vector<std::uint8_t>{10, 20, 30, 255}));
}

TEST(CursorResample, ColourIsAlphaWeightedAndTransparencyStaysBlack) {
    // Left pixel opaque red, right pixel transparent green: the green must not bleed in.
    const auto half = resample_cursor(shape(2, 1, 0, 0, {255, 0, 0, 255, 0, 255, 0, 0}), 0.5);
    // The height of 1 at 0.5 rounds back up to 1, so a single pixel remains. Half its samples are
    // opaque, hence alpha 128.
    ASSERT_EQ(half.width, 1);
    EXPECT_EQ(half.rgba, (std::vector<std::uint8_t>{255, 0, 0, 128}));
    // All transparent: transparent black, whatever the colour bytes said.
    const auto clear = resample_cursor(shape(2, 2, 0, 0, std::vector<std::uint8_t>(16, 0)), 0.5);
    // Nonzero colour under zero alpha: the output is black only because the colour is never copied
    // for such pixels.
    auto coloured = shape(2, 2, 0, 0, {9, 9, 9, 0, 9, 9, 9, 0, 9, 9, 9, 0, 9, 9, 9, 0});
    EXPECT_EQ(resample_cursor(coloured, 0.5).rgba, (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(clear.rgba, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(CursorResample, DoublingAndTheUnscaledCases) {
    const auto one = shape(1, 1, 0, 0, {1, 2, 3, 200});
    const auto twice = resample_cursor(one, 2.0);
    EXPECT_EQ(twice.width, 2);
    EXPECT_EQ(twice.height, 2);
    // All 16 samples of each new pixel hit the one source pixel, so colour and alpha come through
    // unchanged.
    EXPECT_EQ(twice.rgba, (std::vector<std::uint8_t>{1, 2, 3, 200, 1, 2, 3, 200, 1, 2, 3, 200, 1, 2, 3, 200}));
    EXPECT_EQ(resample_cursor(one, 1.0).rgba, one.rgba);
    EXPECT_EQ(resample_cursor(one, 0.0).width, 1);
    auto broken = shape(4, 4, 9, 0, std::vector<std::uint8_t>(64, 1));  // hot spot outside
    EXPECT_EQ(resample_cursor(broken, 0.5).width, 4) << "an invalid shape comes back unscaled";
    // The size is held to 1..256.
    std::vector<std::uint8_t> big(200 * 200 * 4, 255);
    // 200 * 4 = 800 is cut to 256, while 2 * 0.25 = 0.5 below rounds to 1.
    EXPECT_EQ(resample_cursor(shape(200, 200, 0, 0, big), 4.0).width, 256);
    EXPECT_EQ(resample_cursor(shape(2, 2, 0, 0, std::vector<std::uint8_t>(16, 255)), 0.25).width, 1);
}

}  // namespace
}  // namespace tw
