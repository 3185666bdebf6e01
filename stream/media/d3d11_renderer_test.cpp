/*
 * Checks the layout arithmetic on its own, then drives a real renderer on hidden OpenGL windows
 * and compares pixels read back from the window's buffer. A test calls start for a window and
 * renderer of one size, makes an NV12 picture on the renderer's own device, renders it and probes
 * single points through back_buffer and expect_near. Captured log lines serve as a second witness
 * for work that pixels can't show, such as a rebuilt processor or a counted present. Failures are
 * brought about through fault switches shared by the tests, so the fixture clears them on both
 * sides of each test. The last two tests take their pictures from the decoder instead, to check
 * how both share textures.
 */
#include "media/d3d11_renderer.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "testing/gl_test_env.h"

#include "media/dxva2_decoder.h"
#include "platform/gpu/faults.h"
#include "platform/mf/faults.h"
#include "sim/agent/video_source.h"
#include "testing/media_test_log.h"

namespace {

using tw::D3d11Renderer;
using tw::LayoutRect;
using tw::RenderLayout;
using tw::testing::CapturedLog;

// ---- layout arithmetic --------------------------------------------------------
TEST(ComputeLayoutRects, Table) {
    // Fit uses the smaller scale and centres: 1920x1080 on 1280x1024 scales by 2/3 to 1280x720,
    // and (1024 - 720) / 2 puts it at row 152. Fill uses the larger scale and crops the source:
    // 1080 * 1280 / 1024 keeps 1350 columns, starting at (1920 - 1350) / 2 = 285. In the extreme
    // row the width would come to 0.001 pixel, so it is held at 1 and centred at (1000 - 1) / 2 =
    // 499.
    struct Case {
        int ow, oh, sw, sh;
        std::uint8_t mode;
        LayoutRect src, dst;
    } cases[] = {
        {1920, 1200, 1920, 1080, 0, {0, 0, 1920, 1080}, {0, 60, 1920, 1080}},
        {1920, 1200, 1920, 1080, 1, {96, 0, 1728, 1080}, {0, 0, 1920, 1200}},
        {1920, 1200, 1920, 1080, 2, {0, 0, 1920, 1080}, {0, 0, 1920, 1200}},
        {1280, 1024, 1920, 1080, 0, {0, 0, 1920, 1080}, {0, 152, 1280, 720}},
        {1280, 1024, 1920, 1080, 1, {285, 0, 1350, 1080}, {0, 0, 1280, 1024}},
        {1920, 1080, 1920, 1080, 0, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        // Pillarbox: a 4:3 picture on a wide output.
        {1600, 900, 1024, 768, 0, {0, 0, 1024, 768}, {200, 0, 1200, 900}},
        // A mode outside 0..2 is laid out as fit.
        {1920, 1200, 1920, 1080, 7, {0, 0, 1920, 1080}, {0, 60, 1920, 1080}},
        // Any size not positive gives empty rectangles.
        {0, 1200, 1920, 1080, 0, {}, {}},
        {1920, 1200, 1920, -1, 1, {}, {}},
        // Extreme aspect: the destination never collapses below one pixel.
        {1000, 10, 10, 100000, 0, {0, 0, 10, 100000}, {499, 0, 1, 10}},
    };
    for (const auto& c : cases) {
        // Both rectangles start with nines, so a call that returned early without writing them
        // would fail the rows that expect empty rectangles.
        LayoutRect src{9, 9, 9, 9}, dst{9, 9, 9, 9};
        tw::compute_layout_rects(c.ow, c.oh, c.sw, c.sh, c.mode, src, dst);
        EXPECT_EQ(src, c.src) << c.ow << "x" << c.oh << " " << c.sw << "x" << c.sh << " mode " << int(c.mode);
        EXPECT_EQ(dst, c.dst) << c.ow << "x" << c.oh << " " << c.sw << "x" << c.sh << " mode " << int(c.mode);
    }
    // The name follows the same fallback as the layout: a mode outside 0..2 is called fit.
    EXPECT_STREQ(tw::scale_mode_name(0), "fit");
    EXPECT_STREQ(tw::scale_mode_name(1), "fill");
    EXPECT_STREQ(tw::scale_mode_name(2), "stretch");
    EXPECT_STREQ(tw::scale_mode_name(9), "fit");
}

// ---- the renderer on a window --------------------------------------------------
// BT.601 limited-range values of the four quadrant colours.
struct Ycc {
    std::uint8_t y, cb, cr;
};
// White is luma 235 with both chroma values at the neutral 128. A conversion that took the values
// as full range would give about 235 instead of 255 and miss the tolerance of expect_near.
constexpr Ycc kRed{81, 90, 240}, kGreen{145, 54, 34}, kBlue{41, 240, 110}, kWhite{235, 128, 128};
using Rgb = std::array<int, 3>;
constexpr Rgb kRgbRed{255, 0, 0}, kRgbGreen{0, 255, 0}, kRgbBlue{0, 0, 255}, kRgbWhite{255, 255, 255},
    kRgbBlack{0, 0, 0};

// Owns the window and the renderer of one test. The window exists from SetUp on, the renderer from
// start on, and the helpers that use renderer_ need start to have run.
class RendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before the test as well as after it, so that a fault left set elsewhere can't
        // fail the creation steps below.
        tw::gpu::faults().reset();
        tw::mf::faults().reset();
        ASSERT_TRUE(tw::gpu::test::keep_gl_loaded()) << SDL_GetError();
        window_ = SDL_CreateWindow("renderer-test", 0, 0, 320, 200, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
    }
    void TearDown() override {
        // The renderer goes first, because it was initialized on the window that is destroyed
        // next.
        renderer_.reset();
        // The window is null when SetUp or start gave up before creating one.
        if (window_) SDL_DestroyWindow(window_);
        tw::gpu::faults().reset();
        tw::mf::faults().reset();
    }

    // The renderer draws into the window: the window has the output's size,
    // as the session's does.
    void start(std::uint32_t w, std::uint32_t h) {
        // The window from SetUp has a fixed 320x200, so it is replaced by one of the wanted size.
        // Pixels are read from the window's framebuffer, and a size that differed from the
        // renderer's output would shift the probe points.
        SDL_DestroyWindow(window_);
        window_ = SDL_CreateWindow("renderer-test", 0, 0, static_cast<int>(w), static_cast<int>(h),
                                   SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        renderer_ = std::make_unique<D3d11Renderer>();
        ASSERT_TRUE(renderer_->initialize(window_, w, h));
    }

    // An NV12 picture of four quadrants (red, green / blue, white), at a
    // texture size that may exceed the picture (coded rows below it are grey).
    tw::gpu::TexturePtr quadrants(std::uint32_t pic_w, std::uint32_t pic_h, std::uint32_t tex_w, std::uint32_t tex_h) {
        // The texture is made on the renderer's device, as the decoder's textures are in the last
        // two tests, so it can be drawn without passing between devices.
        tw::gpu::TexturePtr t;
        EXPECT_EQ(renderer_->device()->create_texture({tex_w, tex_h, tw::gpu::Format::nv12, tw::gpu::kBindNone}, t),
                  tw::gpu::Result::ok);
        // NV12 keeps one luma byte per pixel and one Cb/Cr pair per 2x2 block, so the second plane
        // has half as many bytes: 61440 and 30720 for 320x192. Filling both with 128 makes mid
        // grey of whatever the loops leave untouched.
        std::vector<std::uint8_t> y(tex_w * tex_h, 128), uv(tex_w * tex_h / 2, 128);
        // Returns null outside the picture, which keeps the padding grey. If padding were drawn,
        // it would show up as a colour that no probe expects.
        auto pick = [&](std::uint32_t x, std::uint32_t yy) -> const Ycc* {
            if (x >= pic_w || yy >= pic_h) return nullptr;
            const bool right = x >= pic_w / 2, bottom = yy >= pic_h / 2;
            return bottom ? (right ? &kWhite : &kBlue) : (right ? &kGreen : &kRed);
        };
        for (std::uint32_t r = 0; r < tex_h; ++r)
            for (std::uint32_t c = 0; c < tex_w; ++c)
                if (auto* v = pick(c, r)) y[r * tex_w + c] = v->y;
        // Each chroma pair takes its colour from the top-left luma pixel of its 2x2 block: pair
        // (c, r) looks at pixel (2c, 2r).
        for (std::uint32_t r = 0; r < tex_h / 2; ++r)
            for (std::uint32_t c = 0; c < tex_w / 2; ++c)
                if (auto* v = pick(c * 2, r * 2)) {
                    uv[r * tex_w + 2 * c] = v->cb;
                    uv[r * tex_w + 2 * c + 1] = v->cr;
                }
        // Both planes have a pitch of tex_w bytes, since a chroma row is tex_w / 2 pairs of two
        // bytes.
        EXPECT_EQ(renderer_->device()->write_nv12(*t, y.data(), tex_w, uv.data(), tex_w), tw::gpu::Result::ok);
        return t;
    }

    // The back buffer, read through the target that bind_target binds.
    std::vector<std::uint8_t> back_buffer(std::uint32_t& w, std::uint32_t& h) {
        // Binding first makes the renderer's own target the bound one, so the read shows what the
        // overlay would draw on. After a failed resize there is no target, and then the result is
        // empty and w and h keep their old values.
        renderer_->bind_target();
        tw::gpu::Texture* bb = renderer_->device()->bound_render_target();
        EXPECT_NE(bb, nullptr);
        std::vector<std::uint8_t> px;
        if (!bb) return px;
        w = bb->desc().width;
        h = bb->desc().height;
        EXPECT_EQ(renderer_->device()->read_texture(*bb, px), tw::gpu::Result::ok);
        return px;
    }

    // Pixels are four bytes in the order blue, green, red, alpha with no padding between rows, so
    // the bytes are turned round into RGB here.
    static Rgb at(const std::vector<std::uint8_t>& px, std::uint32_t w, int x, int y) {
        const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
        return {p[2], p[1], p[0]};
    }
    // Colours pass through 8-bit YCbCr and a scaler, so each channel may be off by up to 4.
    static void expect_near(Rgb got, Rgb want, const std::string& where) {
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 4) << where << " channel " << i;
    }

    SDL_Window* window_ = nullptr;
    std::unique_ptr<D3d11Renderer> renderer_;
};

// One scale mode with six probe points and the complete layout expected for it. The rows fill
// layout in the order output size, stream size, mode, source rectangle, destination rectangle.
struct ModeCase {
    std::uint8_t mode;
    const char* name;
    // Probe points in the 400x250 output and the colour expected there.
    struct Probe {
        int x, y;
        Rgb rgb;
    } probes[6];
    RenderLayout layout;
};

// Joins the fixture with the parameter, so the test body below runs once for each ModeCase.
class RendererModes : public RendererTest, public ::testing::WithParamInterface<ModeCase> {};

// A 320x180 picture (in a 320x192 coded texture) on a 400x250 output.
TEST_P(RendererModes, DrawsTheScaleModeIntoTheBackBuffer) {
    const ModeCase c = GetParam();
    // Capturing starts before the renderer does, so lines written while it initializes are counted
    // too.
    CapturedLog log;
    start(400, 250);
    renderer_->set_scale_mode(c.mode);
    // The texture has 12 grey rows below the 180 picture rows. The size given to render, not the
    // texture's, must decide what is drawn.
    auto tex = quadrants(320, 180, 320, 192);
    RenderLayout before;
    EXPECT_FALSE(renderer_->layout(before)) << "no layout before the first picture";
    EXPECT_GT(renderer_->render(tex.get(), 320, 180), 0.0f);
    std::uint32_t w = 0, h = 0;
    auto px = back_buffer(w, h);
    ASSERT_EQ(w, 400u);
    ASSERT_EQ(h, 250u);
    for (const auto& p : c.probes) expect_near(at(px, w, p.x, p.y), p.rgb, std::string(c.name) + " at " +
                                                                         std::to_string(p.x) + "," + std::to_string(p.y));
    RenderLayout l;
    ASSERT_TRUE(renderer_->layout(l));
    const RenderLayout& e = c.layout;
    // Compared in three groups, so that a failure tells whether the sizes and mode, the source or
    // the destination is wrong.
    EXPECT_EQ(std::tie(l.output_width, l.output_height, l.stream_width, l.stream_height, l.mode),
              std::tie(e.output_width, e.output_height, e.stream_width, e.stream_height, e.mode));
    EXPECT_EQ(std::tie(l.src_x, l.src_y, l.src_w, l.src_h), std::tie(e.src_x, e.src_y, e.src_w, e.src_h));
    EXPECT_EQ(std::tie(l.dst_x, l.dst_y, l.dst_w, l.dst_h), std::tie(e.dst_x, e.dst_y, e.dst_w, e.dst_h));
    // The processor made at initialization has the output's size as its input size, so the first
    // picture of another size causes one rebuild.
    EXPECT_EQ(log.count("D3d11Renderer: input texture 320x192 != VP 400x250, recreating"), 1);
    // Built from the expected layout, so the logged numbers are held to the same values as the
    // layout itself.
    const std::string line = std::string("D3d11Renderer: output 400x250, stream 320x180, ") + c.name + " -> src " +
                             std::to_string(e.src_x) + "," + std::to_string(e.src_y) + " " + std::to_string(e.src_w) +
                             "x" + std::to_string(e.src_h) + " dst " + std::to_string(e.dst_x) + "," +
                             std::to_string(e.dst_y) + " " + std::to_string(e.dst_w) + "x" + std::to_string(e.dst_h);
    EXPECT_EQ(log.count(line), 1) << line;
    // The same picture again: the layout line is not repeated.
    renderer_->render(tex.get(), 320, 180);
    EXPECT_EQ(log.count(line), 1);
    renderer_->present();
}

// Fit scales by min(400/320, 250/180) = 1.25 to 400x225, and the odd remainder of 25 rows splits
// into 12 and 13. Fill scales by 250/180, so 400 output columns need 288 source columns, starting
// at (320 - 288) / 2 = 16. The inner probes lie near the picture's centre: under stretch, (190,
// 120) maps to about (152, 86), still red, and (210, 130) to (168, 94), already white.
INSTANTIATE_TEST_SUITE_P(
    Modes, RendererModes,
    ::testing::Values(
        // fit: 400x225 centred, bars of 12 rows above and 13 below.
        ModeCase{0, "fit",
                 {{5, 5, kRgbBlack}, {5, 245, kRgbBlack}, {100, 60, kRgbRed}, {300, 60, kRgbGreen},
                  {100, 190, kRgbBlue}, {300, 190, kRgbWhite}},
                 {400, 250, 320, 180, 0, 0, 0, 320, 180, 0, 12, 400, 225}},
        // fill: the picture's middle 288x180, cropped left and right, over the whole output.
        ModeCase{1, "fill",
                 {{2, 2, kRgbRed}, {397, 2, kRgbGreen}, {2, 247, kRgbBlue}, {397, 247, kRgbWhite},
                  {150, 100, kRgbRed}, {250, 150, kRgbWhite}},
                 {400, 250, 320, 180, 1, 16, 0, 288, 180, 0, 0, 400, 250}},
        // stretch: the whole picture on the whole output.
        ModeCase{2, "stretch",
                 {{2, 2, kRgbRed}, {397, 2, kRgbGreen}, {2, 247, kRgbBlue}, {397, 247, kRgbWhite},
                  {190, 120, kRgbRed}, {210, 130, kRgbWhite}},
                 {400, 250, 320, 180, 2, 0, 0, 320, 180, 0, 0, 400, 250}}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one renderer through its whole life, so the steps depend on each other: the slot is
// taken before the first present, and the snapshot exists only after the first render.
TEST_F(RendererTest, ScaleModeSnapshotClearAndSlot) {
    CapturedLog log;
    start(200, 100);
    EXPECT_EQ(renderer_->name(), "D3D11");
    EXPECT_EQ(log.count_containing("D3d11Renderer: D3D11 device created (level 0x"), 1);
    EXPECT_EQ(log.count_containing("waitable swapchain=true)"), 1);
    EXPECT_EQ(log.count_containing("D3d11Renderer: initialized 200x100 (tearing="), 1);
    // Mode 0 is what a new renderer starts with, so setting it changes nothing.
    renderer_->set_scale_mode(0);
    EXPECT_EQ(log.count_containing("scale mode"), 0) << "an unchanged mode is not logged";
    renderer_->set_scale_mode(2);
    renderer_->set_scale_mode(2);
    EXPECT_EQ(log.count("D3d11Renderer: scale mode -> stretch"), 1);
    EXPECT_EQ(renderer_->scale_mode(), 2);
    // An unknown mode is turned into fit and logged as such.
    renderer_->set_scale_mode(5);
    EXPECT_EQ(log.count("D3d11Renderer: scale mode -> fit"), 1);

    EXPECT_FALSE(renderer_->redraw_snapshot()) << "no snapshot before a picture";
    // The first wait takes the slot that is free from the start. The second finds it taken and,
    // with a timeout of 0, returns false at once.
    EXPECT_TRUE(renderer_->wait_for_slot(0));
    EXPECT_FALSE(renderer_->wait_for_slot(0)) << "taken until the next present";
    auto tex = quadrants(200, 100, 200, 100);
    renderer_->set_scale_mode(2);
    renderer_->render(tex.get(), 200, 100);
    renderer_->present();
    // The present gives the slot back. The timeout leaves up to 100 ms for that to arrive.
    EXPECT_TRUE(renderer_->wait_for_slot(100));
    // Clearing blackens the target but keeps the held picture, which is why the redraw below can
    // bring it back.
    renderer_->clear();
    std::uint32_t w, h;
    auto px = back_buffer(w, h);
    expect_near(at(px, w, 20, 20), kRgbBlack, "cleared");
    ASSERT_TRUE(renderer_->redraw_snapshot());
    px = back_buffer(w, h);
    expect_near(at(px, w, 20, 20), kRgbRed, "snapshot redrawn");
    expect_near(at(px, w, 180, 80), kRgbWhite, "snapshot redrawn");
    renderer_->shutdown();
    // One present was made, so one frame is reported; the clear and the redraw don't count.
    EXPECT_EQ(log.count("D3d11Renderer: shutdown (1 frames presented)"), 1);
    // After shutdown, calls return their failure values instead of touching released objects. A
    // time of 0 from render means that nothing was drawn.
    EXPECT_EQ(renderer_->render(tex.get(), 200, 100), 0.0f);
    EXPECT_FALSE(renderer_->wait_for_slot(0));
}

TEST_F(RendererTest, PreparedFirstPictureIsNeitherAPictureNorAPresent) {
    CapturedLog log;
    D3d11Renderer before_start;
    // A separate renderer that was never initialized, to show that the call tolerates having no
    // device.
    before_start.prepare_first_picture();  // nothing to prepare yet: does nothing
    start(200, 100);
    // Whatever the window's buffer held before is covered by black.
    auto tex = quadrants(200, 100, 200, 100);
    // Puts colour into the buffer first, since black over a buffer that was already black would
    // prove nothing.
    renderer_->render(tex.get(), 200, 100);
    // The count is taken after the first render, which writes layout lines of its own.
    const int lines = log.count_containing("D3d11Renderer:");
    renderer_->prepare_first_picture();
    std::uint32_t w, h;
    auto px = back_buffer(w, h);
    expect_near(at(px, w, 20, 20), kRgbBlack, "prepared");
    expect_near(at(px, w, 180, 80), kRgbBlack, "prepared");
    EXPECT_EQ(log.count_containing("D3d11Renderer:"), lines) << "prepared without a line";
    EXPECT_TRUE(renderer_->wait_for_slot(0)) << "the slot is not used up by the preparation";
    // The first picture is drawn as if nothing had come before it.
    renderer_->render(tex.get(), 200, 100);
    px = back_buffer(w, h);
    expect_near(at(px, w, 20, 20), kRgbRed, "first picture");
    expect_near(at(px, w, 180, 80), kRgbWhite, "first picture");
    renderer_->present();
    renderer_->shutdown();
    // The preparation would raise this count to 2 if it went through present.
    EXPECT_EQ(log.count("D3d11Renderer: shutdown (1 frames presented)"), 1);
}

TEST_F(RendererTest, ResizeRebuildsTheBackBufferAndAFailedOneLeavesNoTarget) {
    CapturedLog log;
    D3d11Renderer idle;
    // With no device there is nothing to resize, and the size isn't taken as a pending one either:
    // no line is written.
    idle.resize(640, 480);  // before initialize: nothing
    EXPECT_EQ(log.count_containing("resizing"), 0);
    start(200, 100);
    auto tex = quadrants(200, 100, 200, 100);
    renderer_->render(tex.get(), 200, 100);
    renderer_->resize(200, 100);
    EXPECT_EQ(log.count_containing("resizing"), 0) << "same size: nothing";
    renderer_->resize(300, 150);
    EXPECT_EQ(log.count("D3d11Renderer: resizing 200x100 → 300x150"), 1);
    // The held picture is released with the old back buffer, so nothing can be redrawn until the
    // next render.
    EXPECT_FALSE(renderer_->redraw_snapshot()) << "the resize dropped the snapshot";
    renderer_->render(tex.get(), 200, 100);
    std::uint32_t w, h;
    auto px = back_buffer(w, h);
    EXPECT_EQ(w, 300u);
    EXPECT_EQ(h, 150u);
    expect_near(at(px, w, 5, 5), kRgbRed, "after resize");
    expect_near(at(px, w, 295, 145), kRgbWhite, "after resize");

    // The fault strikes one resize; the later one to the same size goes through.
    tw::gpu::faults().fail_resize_buffers = 1;
    renderer_->resize(500, 250);
    EXPECT_EQ(log.count("D3d11Renderer: ResizeBuffers failed (0x80004005)"), 1);
    renderer_->bind_target();
    renderer_->render(tex.get(), 200, 100);  // no render target: draws nothing, does not crash
    RenderLayout l;
    ASSERT_TRUE(renderer_->layout(l));
    // Keeping 300x150 matters for the retry: if the failed call had stored 500x250, the next
    // resize to that size would count as unchanged and no target would be made.
    EXPECT_EQ(l.output_width, 300) << "the output size stays the old one";
    renderer_->resize(500, 250);
    renderer_->render(tex.get(), 200, 100);
    px = back_buffer(w, h);
    EXPECT_EQ(w, 500u);
    expect_near(at(px, w, 495, 245), kRgbWhite, "after the later resize");
}

TEST_F(RendererTest, LostDeviceEndsRenderingWithOneLine) {
    CapturedLog log;
    start(160, 90);
    auto tex = quadrants(160, 90, 160, 96);
    renderer_->render(tex.get(), 160, 90);
    renderer_->present();
    // Set after one good present, so the loss hits a renderer that is already in use.
    tw::gpu::faults().lose_device_on_present = 1;
    renderer_->present();
    EXPECT_EQ(log.count("D3d11Renderer: device lost during Present (0x887a0005)"), 1);
    // A further present after the loss neither crashes nor logs again, and the calls below return
    // their failure values.
    renderer_->present();
    EXPECT_EQ(renderer_->render(tex.get(), 160, 90), 0.0f);
    EXPECT_FALSE(renderer_->wait_for_slot(0));
    EXPECT_FALSE(renderer_->redraw_snapshot());
    EXPECT_EQ(log.count_containing("device lost"), 1) << "silent afterwards";
}

TEST_F(RendererTest, RefusedWaitableSwapChainAndMissingVideoProcessor) {
    CapturedLog log;
    // Both faults act during initialization, so they are set before start. Neither is fatal: the
    // renderer goes on without a latency slot and without a processor.
    tw::gpu::faults().refuse_waitable_swap_chain = 1;
    tw::gpu::faults().fail_video_processor = 1;
    start(160, 90);
    EXPECT_EQ(log.count("D3d11Renderer: waitable swap chain refused (0x80070057) - retrying without "
                        "DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT"),
              1);
    EXPECT_EQ(log.count("D3d11Renderer: video processor unavailable, will use direct copy"), 1);
    EXPECT_EQ(log.count_containing("waitable swapchain=false)"), 1);
    // With no slot there is nothing to wait on, so the 50 ms aren't spent.
    EXPECT_FALSE(renderer_->wait_for_slot(50)) << "no slot: false at once";
    // The picture's texture differs from the processor that never was: it is made now.
    auto tex = quadrants(160, 90, 160, 96);
    renderer_->render(tex.get(), 160, 90);
    RenderLayout l;
    EXPECT_TRUE(renderer_->layout(l));
}

TEST_F(RendererTest, InitializeFailsWithoutAUsableWindow) {
    CapturedLog log;
    D3d11Renderer r;
    // Creation fails for a null window with the closing line alone. The second renderer below adds
    // a line for the device before it, so the count of the closing line reaches 2.
    EXPECT_FALSE(r.initialize(nullptr, 100, 100));
    EXPECT_EQ(log.count("D3d11Renderer: failed to create device/swapchain"), 1);
    SDL_Window* plain = SDL_CreateWindow("plain", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    D3d11Renderer r2;
    EXPECT_FALSE(r2.initialize(plain, 64, 64));
    // A window made without OpenGL cannot carry the device's context.
    EXPECT_EQ(log.count("D3d11Renderer: D3D11CreateDevice failed (0x887a0004)"), 1);
    EXPECT_EQ(log.count("D3d11Renderer: failed to create device/swapchain"), 2);
    SDL_DestroyWindow(plain);
}

// The snapshot is the last drawn picture itself, held from the decoder's pool:
// the pool does not write over it, and a redraw draws it by the layout of the
// moment (here a scale mode changed after the picture).
TEST_F(RendererTest, RedrawDrawsTheHeldPictureByTheCurrentLayout) {
    CapturedLog log;
    start(400, 250);
    tw::sim::VideoSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.picture.kind = tw::sim::PictureKind::quadrants;
    std::string error;
    auto frames = tw::sim::VideoSource::encode_clip(spec, 16, &error);
    ASSERT_EQ(frames.size(), 16u) << error;
    tw::Dxva2Decoder decoder;
    ASSERT_TRUE(decoder.initialize(0, 320, 180, renderer_->device()));
    // Runs on through both loops, so the second continues with the frame after the one that gave
    // the held picture.
    std::uint32_t next = 0;
    tw::gpu::Texture* held = nullptr;
    // Feeds frames until a picture comes out, as a decoder may need more than one frame before its
    // first output.
    for (; next < frames.size() && held == nullptr; ++next) {
        auto d = decoder.decode(frames[next].bytes.data(), frames[next].bytes.size(), next, frames[next].key);
        held = d.texture;
    }
    ASSERT_NE(held, nullptr);
    // From here the renderer shares ownership of the texture, and that reference is what makes the
    // decoder pass over its slot.
    renderer_->render(held, 320, 180);
    renderer_->present();
    int later = 0;
    for (; next < frames.size(); ++next) {
        auto d = decoder.decode(frames[next].bytes.data(), frames[next].bytes.size(), next, frames[next].key);
        if (d.texture == nullptr) continue;
        ++later;
        // The decoder hands out plain pointers into its pool, so an equal pointer would mean that
        // the held picture had been overwritten.
        EXPECT_NE(d.texture, held) << "the pool handed out the held picture again (frame " << next << ")";
    }
    // With more pictures than slots, the decoder's turn must have come back to the held slot. With
    // fewer, the check in the loop could pass without testing anything.
    EXPECT_GT(later, tw::Dxva2Decoder::kPoolSize) << "the pool went round at least once";

    renderer_->set_scale_mode(2);
    renderer_->clear();
    ASSERT_TRUE(renderer_->redraw_snapshot());
    std::uint32_t w, h;
    auto px = back_buffer(w, h);
    // In fit mode rows 0 to 11 and 237 to 249 would be bars, so the probes at rows 3 and 246 are
    // black unless the redraw used the new mode.
    const auto q = spec.picture.quads;
    // Stretched over the whole output: no bars above or below as in fit mode.
    expect_near(at(px, w, 100, 3), {q[0].r, q[0].g, q[0].b}, "top-left, stretched");
    expect_near(at(px, w, 300, 246), {q[3].r, q[3].g, q[3].b}, "bottom-right, stretched");
    // The redraw goes through the same layout step as a new picture, so the changed layout is
    // logged once.
    EXPECT_EQ(log.count("D3d11Renderer: output 400x250, stream 320x180, stretch -> src 0,0 320x180 dst 0,0 400x250"), 1);
    RenderLayout l;
    ASSERT_TRUE(renderer_->layout(l));
    EXPECT_EQ(l.mode, 2);
    renderer_->present();

    renderer_->resize(200, 125);
    EXPECT_FALSE(renderer_->redraw_snapshot()) << "a resize lets the picture go until the next one";
    decoder.shutdown();
}

// The agent's 1080p H.264 stream (coded 1920x1088) decoded on the renderer's
// device and drawn in fit mode on a 16:10 output.
TEST_F(RendererTest, DecodedStreamWithLargerCodedSizeIsDrawnAtItsDisplaySize) {
    CapturedLog log;
    start(960, 600);
    tw::sim::VideoSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    spec.picture.kind = tw::sim::PictureKind::quadrants;
    std::string error;
    auto frames = tw::sim::VideoSource::encode_clip(spec, 2, &error);
    ASSERT_EQ(frames.size(), 2u) << error;
    tw::Dxva2Decoder decoder;
    ASSERT_TRUE(decoder.initialize(0, 1920, 1080, renderer_->device()));
    tw::DecodedFrame f;
    for (std::uint32_t i = 0; i < frames.size(); ++i) {
        auto d = decoder.decode(frames[i].bytes.data(), frames[i].bytes.size(), i, frames[i].key);
        // Keeps the latest picture, since not every call has to return one.
        if (d.texture) f = d;
    }
    ASSERT_NE(f.texture, nullptr);
    // 1080 isn't a multiple of 16; the next one is 68 * 16 = 1088.
    EXPECT_EQ(f.height, 1088u);
    renderer_->render(f.texture, 1920, 1080);
    EXPECT_EQ(log.count("D3d11Renderer: input texture 1920x1088 != VP 960x600, recreating"), 1);
    std::uint32_t w, h;
    auto px = back_buffer(w, h);
    // 960x540 centred: bars of 30 rows; no grey coded rows at the picture's bottom.
    expect_near(at(px, w, 480, 10), kRgbBlack, "bar above");
    expect_near(at(px, w, 480, 590), kRgbBlack, "bar below");
    const auto q = spec.picture.quads;
    expect_near(at(px, w, 240, 150), {q[0].r, q[0].g, q[0].b}, "top-left");
    expect_near(at(px, w, 720, 150), {q[1].r, q[1].g, q[1].b}, "top-right");
    // The scale is 0.5 and the picture covers rows 30 to 569, so row 566 shows picture row 1072.
    // If all 1088 coded rows were squeezed in, it would show about row 1080, just past the
    // picture.
    expect_near(at(px, w, 240, 566), {q[2].r, q[2].g, q[2].b}, "bottom-left, last picture rows");
    expect_near(at(px, w, 720, 566), {q[3].r, q[3].g, q[3].b}, "bottom-right, last picture rows");
    decoder.shutdown();
}

}  // namespace
