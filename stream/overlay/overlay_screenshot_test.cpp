// The overlay's four panels drawn on the GPU device under a real X server,
// compared with reference pictures of our own making (half size PNGs in
// testdata/; TW_UPDATE_SCREENSHOTS=1 writes them anew), and pixel checks of
// the panel colours and their transparency variants.
#include <png.h>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "overlay/overlay_texts.h"
#include "overlay/overlay_ui.h"
#include "platform/gpu/device.h"
#include "testing/gl_test_env.h"
#include "ui/gl_render_interface.h"

namespace tw::overlay {
namespace {

// Draws each overlay panel off screen into a 1280×720 texture and reads the pixels back. The
// fixture builds device, target, renderer and user interface in that order and fills in fixed
// texts; a test then picks a panel with show() and calls draw(). One test halves the result and
// compares it with a stored picture, the other computes the blended colours itself and probes
// single pixels at full size. Both run once in Russian and once in English through the bool
// parameter.
constexpr int kW = 1280, kH = 720;
// The backdrop the overlay is drawn over (a mid grey shows the transparency).
constexpr std::uint8_t kBackdrop = 64;

// Signed components let pixel() return -1 as "no colour" and let differences go below zero without
// wrapping.
struct Rgb {
    int r, g, b;
};

// Rows are packed top to bottom with no padding, three bytes a pixel, so rgb must hold w * h * 3
// bytes. The PNG functions and half() all rely on that layout.
struct Image {
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgb;
    // Does no range check, so the caller keeps x and y inside the picture. In a picture 1280 wide,
    // pixel (2, 1) starts at byte (1280 + 2) * 3 = 3846.
    Rgb at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

bool write_png(const std::string& path, const Image& img) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here with a non-zero value, so this must be set before
    // the calls that write. The branch then frees both structs and closes the file; a file that is
    // partly written stays on disk.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, img.w, img.h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The highest level trades time for size, which suits pictures that are written rarely and
    // kept.
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    // Each row pointer moves on by w * 3 bytes, which is right just because rows carry no padding.
    for (int y = 0; y < img.h; ++y)
        png_write_row(png, const_cast<png_bytep>(img.rgb.data() + static_cast<std::size_t>(y) * img.w * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return true;
}

// Uses libpng's simplified reader, which wants a zeroed struct with its version set before the
// first call. On failure it returns false, and img may already have its new size.
bool read_png(const std::string& path, Image& img) {
    png_image p{};
    p.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&p, path.c_str())) return false;
    // The output format has to be chosen before PNG_IMAGE_SIZE below, as the size is worked out
    // from it; libpng then converts whatever the file holds to three-byte RGB.
    p.format = PNG_FORMAT_RGB;
    img.w = static_cast<int>(p.width);
    img.h = static_cast<int>(p.height);
    img.rgb.resize(PNG_IMAGE_SIZE(p));
    // A row stride of 0 stands for tightly packed rows, matching Image.
    return png_image_finish_read(&p, nullptr, img.rgb.data(), 0, nullptr) != 0;
}

// Averages each 2×2 block per channel, which softens small differences along glyph edges and keeps
// the stored pictures small. The division cuts off: 10, 11, 11 and 11 sum to 43 and give 10. An
// odd last row or column would be dropped.
Image half(const Image& full) {
    Image out;
    out.w = full.w / 2;
    out.h = full.h / 2;
    out.rgb.resize(static_cast<std::size_t>(out.w) * out.h * 3);
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x)
            for (int c = 0; c < 3; ++c) {
                // Four channel values can reach 1020, more than a byte holds.
                int sum = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        sum += full.rgb[(static_cast<std::size_t>(2 * y + dy) * full.w + 2 * x + dx) * 3 + c];
                out.rgb[(static_cast<std::size_t>(y) * out.w + x) * 3 + c] = static_cast<std::uint8_t>(sum / 4);
            }
    return out;
}

// Owns everything a draw needs. The test parameter is the language, true for Russian.
class OverlayScreenshotTest : public ::testing::TestWithParam<bool> {
protected:
    // A failed ASSERT here ends the setup and the test body is not run, but TearDown still is, so
    // it has to cope with members that were not made yet.
    void SetUp() override {
        ASSERT_TRUE(gpu::test::keep_gl_loaded()) << SDL_GetError();
        // No window is passed, since the pictures go to target_ and not to a screen.
        ASSERT_EQ(gpu::Device::create(nullptr, device_), gpu::Result::ok);
        ASSERT_EQ(device_->create_texture({kW, kH, gpu::Format::bgra8, gpu::kBindRenderTarget | gpu::kBindShaderResource},
                                          target_),
                  gpu::Result::ok);
        render_ = std::make_unique<ui::GlRenderInterface>(device_);
        ASSERT_TRUE(render_->ok());
        // A density of 1.0 makes one dp one pixel, which the fixed pixel offsets in the colour
        // checks depend on.
        ASSERT_TRUE(ui_.init(render_.get(), kW, kH, 1.0f));
        // A fixed clock holds the running bar still.
        ui_.context()->set_clock([] { return 0.0; });
        fill_texts(GetParam());
    }
    // Takes things down in reverse: the user interface was started with a pointer to the renderer,
    // and the renderer and texture were made from the device.
    void TearDown() override {
        ui_.shutdown();
        render_.reset();
        target_.reset();
        device_.reset();
    }

    // Types in fixed figures where a session would supply live ones, so the pictures depend on
    // layout, fonts and the text tables. The model's functions are not called, so a change in how
    // they format does not reach the pictures.
    void fill_texts(bool ru) {
        // The two helpers look up a numbered text in the chosen language, one in each of the two
        // text tables.
        auto t = [ru](int n) { return std::string(text(n, ru)); };
        auto h = [ru](int n) { return std::string(hud_text(n, ru)); };
        const std::string nbsp = "\xC2\xA0";
        ui_.set_text("first_text", t(245));
        ui_.set_text("first_time", "2.4" + nbsp + t(255));
        ui_.set_text("hud_see", "0");
        ui_.set_text("stats_title", t(206));
        ui_.set_text("elapsed", "12:34");
        ui_.set_text("fps_label", h(0));
        ui_.set_text("fps", "60");
        ui_.set_text("ping_label", h(1));
        ui_.set_text("ping", "18");
        ui_.set_text("rate_label", t(256));
        ui_.set_text("rate", "25");
        // Both languages show the same sum: 1234.50 roubles at 90 to the dollar are $13.72. The
        // last row is flagged so that the warning style is in the picture too.
        ui_.set_rows({{h(6), "rig-07", false},
                      {t(229), ru ? "1" + nbsp + "234,50" + nbsp + "₽" : "$13.72", false},
                      {t(238), t(240), false},
                      {t(186), "1920×1080 @ 60", false},
                      {t(188), "2.5" + nbsp + "%", true}});
        ui_.set_text("menu_key", "Shift+Alt+E");
        ui_.set_text("foot_menu", h(2));
        ui_.set_text("stats_key", "F1");
        ui_.set_text("foot_hide", h(3));
        ui_.set_text("menu_eyebrow", h(4) + " · 12:34");
        ui_.set_text("menu_title", t(184));
        ui_.set_text("menu_note", t(204));
        ui_.set_text("continue_label", t(205));
        ui_.set_text("end_label", t(219));
        ui_.set_items("menu_items", {{"stats", t(206), "F1", false},
                                     {"quality", t(207), "Shift+Alt+Q", false},
                                     {"mute", t(208), "Shift+Alt+M", false},
                                     {"fullscreen", t(210), "F11", false},
                                     {"scale", t(212) + ": " + t(213), "", false},
                                     {"hud-see", h(5) + ": 0" + nbsp + "%", "", false},
                                     {"mouse", t(216), "Ctrl+Alt+M", false}});
        ui_.set_text("quality_now", ru ? "Сейчас 25 Мбит/с" : "Now 25 Mbit/s");
        ui_.set_text("quality_title", t(207));
        ui_.set_text("close_label", t(225));
        // Marks the second preset as current, in line with the "25" in the quality_now text above.
        ui_.set_items("quality_items", {{"q:15000", t(221), "", false},
                                        {"q:25000", t(222), "", true},
                                        {"q:40000", t(223), "", false},
                                        {"q:8000", t(224), "", false}});
    }

    // Writes all four flags on each call, so the panel shown before goes off as the new one comes
    // on.
    void show(const char* panel) {
        for (const char* f : {"first", "stats", "menu", "quality"}) ui_.set_flag(f, std::string(f) == panel);
    }

    // Draws one frame and returns it at full size. Nothing is drawn explicitly between
    // begin_frame() and end_frame(): ui_.update() does it, so it has to stand between them.
    Image draw() {
        const float grey[4] = {kBackdrop / 255.0f, kBackdrop / 255.0f, kBackdrop / 255.0f, 1.0f};
        // Panels are translucent, so without a fresh opaque backdrop the previous frame would show
        // through and spoil the colours.
        EXPECT_EQ(device_->clear_render_target(*target_, grey), gpu::Result::ok);
        device_->bind_render_target(target_.get(), 0, 0, kW, kH);
        render_->set_viewport(kW, kH);
        render_->begin_frame();
        ui_.update();
        render_->end_frame();
        device_->clear_state();
        std::vector<std::uint8_t> bgra;
        EXPECT_EQ(device_->read_texture(*target_, bgra), gpu::Result::ok);
        Image img;
        img.w = kW;
        img.h = kH;
        img.rgb.resize(static_cast<std::size_t>(kW) * kH * 3);
        // The texture gives blue, green, red, alpha; this swaps them to RGB and drops the alpha.
        for (std::size_t i = 0; i < static_cast<std::size_t>(kW) * kH; ++i) {
            img.rgb[i * 3] = bgra[i * 4 + 2];
            img.rgb[i * 3 + 1] = bgra[i * 4 + 1];
            img.rgb[i * 3 + 2] = bgra[i * 4];
        }
        return img;
    }

    // Position of an element's point (dx, dy from its top left).
    Rgb pixel(const Image& img, const ui::Element* e, float dx, float dy) {
        // EXPECT lets the function go on after a failure, so the null case needs its own return.
        // The value -1 is no real colour, and the caller's comparison fails as well.
        EXPECT_NE(e, nullptr);
        if (!e) return {-1, -1, -1};
        return img.at(static_cast<int>(e->abs_x + dx), static_cast<int>(e->abs_y + dy));
    }

    std::shared_ptr<gpu::Device> device_;
    gpu::TexturePtr target_;
    std::unique_ptr<ui::GlRenderInterface> render_;
    OverlayUi ui_;
};

// The expected result of a colour with alpha drawn over the backdrop.
int over(int c, int a) { return (c * a + kBackdrop * (255 - a) + 127) / 255; }

// The small tolerance allows for rounding in the blend, which may differ from the integer formula
// by a step or so per layer.
void expect_near(Rgb got, Rgb want, const std::string& what, int tolerance = 3) {
    EXPECT_NEAR(got.r, want.r, tolerance) << what;
    EXPECT_NEAR(got.g, want.g, tolerance) << what;
    EXPECT_NEAR(got.b, want.b, tolerance) << what;
}

TEST_P(OverlayScreenshotTest, PanelsMatchTheirReferencePictures) {
    const bool ru = GetParam();
    for (const char* panel : {"first", "stats", "menu", "quality"}) {
        show(panel);
        // The focused button looks different, so the focus is set explicitly to have the same one
        // highlighted in each run.
        if (std::string(panel) == "menu") ui_.focus("menu-continue");
        const Image got = half(draw());
        const std::string name = std::string(TW_OVERLAY_TESTDATA) + "/" + panel + (ru ? "-ru" : "-en") + ".png";
        // The variable being set is enough, whatever its value. Pictures are then written and the
        // comparison is skipped.
        if (std::getenv("TW_UPDATE_SCREENSHOTS")) {
            ASSERT_TRUE(write_png(name, got)) << name;
            continue;
        }
        Image want;
        ASSERT_TRUE(read_png(name, want)) << "missing reference " << name;
        // The sizes must match before the loop below, which uses got's index to read want.
        ASSERT_EQ(want.w, got.w);
        ASSERT_EQ(want.h, got.h);
        // Rasterisers may differ by a little along glyph edges; a moved or
        // missing box changes whole areas.
        std::size_t off = 0;
        for (std::size_t i = 0; i < got.rgb.size(); i += 3) {
            int d = 0;
            // A pixel is judged by its worst channel, so a change in one colour alone is still
            // noticed.
            for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(got.rgb[i + c] - want.rgb[i + c]));
            if (d > 48) ++off;
        }
        // At 640×360 there are 230400 pixels, and / 500 allows fewer than 460 to differ. EXPECT
        // rather than ASSERT lets the remaining panels be compared after a mismatch.
        EXPECT_LT(off, got.rgb.size() / 3 / 500) << panel << (ru ? " ru" : " en") << ": " << off << " pixels differ";
    }
}

TEST_P(OverlayScreenshotTest, StatisticsColoursAndTransparencyVariants) {
    show("stats");
    ui::Context& ctx = *ui_.context();
    // For each transparency step, the alpha expected of the panel's field and of the fps cell's
    // field. The cell fades more slowly than the panel until 75, where its field is gone
    // altogether.
    const struct {
        const char* see;
        int panel_alpha;
        int fps_alpha;
    } cases[] = {{"0", 0xeb, 0xff}, {"25", 0xb3, 0xcc}, {"50", 0x73, 0x80}, {"75", 0x33, 0}};
    for (const auto& c : cases) {
        ui_.set_text("hud_see", c.see);
        // Puts the ping cell in its warning state, so that the lookup of the class "warn" below
        // has something to find.
        ui_.set_flag("ping_warn", true);
        const Image img = draw();
        const std::string see = std::string("see ") + c.see;
        const ui::Element* head = ctx.with_class("hud-head").at(0);
        // Panel background at the head's padding (no text there).
        expect_near(pixel(img, head, 4, 4), {over(0x0d, c.panel_alpha), over(0x0d, c.panel_alpha), over(0x0d, c.panel_alpha)},
                    see + " panel");
        // The fps cell's field over the panel.
        const ui::Element* fps = ctx.with_class("cell-fps").at(0);
        // The cells lie on the panel, not on the backdrop, so the panel's blended colour becomes
        // the base for the second layer. At "50" that is (13 * 115 + 64 * 140 + 127) / 255 = 41,
        // and the fps cell's red on top comes to (223 * 128 + 41 * 127 + 127) / 255 = 132.
        const int pr = over(0x0d, c.panel_alpha);
        auto on_panel = [&](int col, int a) { return (col * a + pr * (255 - a) + 127) / 255; };
        expect_near(pixel(img, fps, 3, 3), {on_panel(0xdf, c.fps_alpha), on_panel(0xff, c.fps_alpha), on_panel(0x00, c.fps_alpha)},
                    see + " fps cell");
        // The warning cell: orange field up to 50, transparent at 75.
        const ui::Element* warn = ctx.with_class("warn").at(0);
        // The warning field does not fade by steps like the fps one: it is opaque through 50, and
        // at 75 the bare panel shows.
        const Rgb want_warn = c.fps_alpha == 0 ? Rgb{pr, pr, pr} : Rgb{0xff, 0x6b, 0x3d};
        expect_near(pixel(img, warn, 3, 3), want_warn, see + " warning cell");
        // At 75 the figures keep their colours: yellow-green in the fps cell, orange in the warning cell.
        if (c.fps_alpha == 0) {
            // Searches the whole cell for one pixel within 8 of the colour in each channel. Glyph
            // edges are blended with the panel, but the inside of a stroke reaches the full
            // colour. As the field is transparent at this step, a match comes from the digits.
            auto find = [&](const ui::Element* cell, Rgb colour) {
                for (int y = 0; y < static_cast<int>(cell->h); ++y)
                    for (int x = 0; x < static_cast<int>(cell->w); ++x) {
                        const Rgb p = pixel(img, cell, static_cast<float>(x), static_cast<float>(y));
                        if (std::abs(p.r - colour.r) < 8 && std::abs(p.g - colour.g) < 8 && std::abs(p.b - colour.b) < 8)
                            return true;
                    }
                return false;
            };
            EXPECT_TRUE(find(fps, {0xdf, 0xff, 0x00})) << "fps digits at 75";
            EXPECT_TRUE(find(warn, {0xff, 0x6b, 0x3d})) << "warning digits at 75";
        }
        // The frame: 3 dp white at full, lighter variants above (over the panel's field, which runs under it).
        const ui::Element* stats = ctx.find("stats");
        const int frame_alpha[] = {0xff, 0xbf, 0x80, 0x40};
        // Turns the loop reference back into a row index, which works because c refers to the
        // array element and is no copy. frame_alpha therefore needs one entry for each row of
        // cases, in the same order.
        const int fa = frame_alpha[&c - cases];
        // One pixel in from the left edge, at half height, is inside the 3 dp frame and away from
        // the corners.
        expect_near(pixel(img, stats, 1, stats->h / 2), {on_panel(0xff, fa), on_panel(0xff, fa), on_panel(0xff, fa)},
                    see + " frame");
    }
}

// The lambda makes the test names end in "Russian" or "English" instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Languages, OverlayScreenshotTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Russian" : "English"; });

}  // namespace
}  // namespace tw::overlay
