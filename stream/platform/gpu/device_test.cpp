// Exercises the GPU device end to end on a real GL context: texture creation, writes, copies and
// read-back, the video processor, the swap chain, and the queue of work for the render thread.
// Most tests share a fixture that makes a hidden 320x200 GL window and a device against it, and
// they judge results by reading pixels back. Failures are produced by arming counters in faults(),
// and queue states are pinned by holding the render thread. Expected colours come from a few fixed
// Y, Cb, Cr triples. The macro has to be defined before the GL headers, which then declare
// functions such as glBindFramebuffer.
#define GL_GLEXT_PROTOTYPES 1
#include "platform/gpu/device.h"

#include <GL/gl.h>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "testing/gl_test_env.h"
#include "testing/packed_picture.h"
#include "testing/render_thread_hold.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/gpu/faults.h"

namespace {

using namespace tw::gpu;
using tw::gpu::test::RenderThreadHold;

// Y, Cb, Cr of BT.601 limited range for a few colours.
struct Ycc {
    // The order matters to the initialisers below: {81, 90, 240} is luma 81, Cb 90, Cr 240.
    std::uint8_t y, cb, cr;
};
// Pure red worked through BT.601 limited range: Y is 16 + 65.5 = 81, Cb is 128 - 37.8 = 90 and Cr
// is 128 + 112 = 240, the top of the chroma range. Rounding to whole bytes is why converted
// colours are compared with a tolerance.
constexpr Ycc kRed{81, 90, 240};
constexpr Ycc kGreen{145, 54, 34};
constexpr Ycc kBlue{41, 240, 110};
// Limited-range white is luma 235 with neutral chroma 128, so it shows range handling without any
// colour conversion mixed in.
constexpr Ycc kWhite{235, 128, 128};

// Fixture holding the window and the device made against it. The helpers build two-coloured
// pictures, so that a mirrored, shifted or wrongly scaled result shows up as the wrong colour at a
// sampled pixel.
class GpuTest : public ::testing::Test {
protected:
    // The order counts: faults are cleared before anything that could trip over them, and the
    // framebuffer attributes are set before the window exists. A failed ASSERT here skips the test
    // body, but TearDown still runs, so it has to cope with a half-made fixture.
    void SetUp() override {
        faults().reset();
        ASSERT_TRUE(tw::gpu::test::keep_gl_loaded()) << SDL_GetError();
        // SDL reads the GL attributes when it creates a window; set after the next line they would
        // leave this window's framebuffer as it was.
        set_window_framebuffer_attributes();
        // Swap chains of 320x200 in the tests below match this size, so their picture reaches the
        // window unscaled.
        window_ = SDL_CreateWindow("gpu-test", 0, 0, 320, 200, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        ASSERT_EQ(Device::create(window_, device_), Result::ok);
    }
    void TearDown() override {
        // The device goes before the window its context was made against. Textures and swap chains
        // hold references to the device too, but those are locals of the test body and have gone
        // by now.
        device_.reset();
        // Null when SetUp stopped before or at the window's creation.
        if (window_) SDL_DestroyWindow(window_);
        // Clears a fault that the test armed but did not use up, so it cannot fire in a later
        // test.
        faults().reset();
    }

    // An NV12 texture whose left half is `left` and right half `right`.
    TexturePtr nv12(std::uint32_t w, std::uint32_t h, Ycc left, Ycc right) {
        TexturePtr t;
        EXPECT_EQ(device_->create_texture({w, h, Format::nv12, kBindShaderResource}, t), Result::ok);
        // NV12 takes one and a half bytes a pixel: at 64x32, 2048 bytes of luma and 16 chroma rows
        // of 64 bytes, which is 1024.
        std::vector<std::uint8_t> y(w * h), uv(w * h / 2);
        for (std::uint32_t r = 0; r < h; ++r)
            for (std::uint32_t c = 0; c < w; ++c) y[r * w + c] = c < w / 2 ? left.y : right.y;
        for (std::uint32_t r = 0; r < h / 2; ++r)
            for (std::uint32_t c = 0; c < w / 2; ++c) {
                // A chroma row has w / 2 columns, so the colour changes at w / 4. At width 64 that
                // is chroma column 16, which covers luma columns 32 and 33, just where the luma
                // changes.
                const Ycc& v = c < w / 4 ? left : right;
                // Cb and Cr alternate in a row that is w bytes long, the same pitch as luma:
                // column c sits at bytes 2c and 2c + 1.
                uv[r * w + 2 * c] = v.cb;
                uv[r * w + 2 * c + 1] = v.cr;
            }
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(device_->write_nv12(*t, y.data(), w, uv.data(), w), Result::ok);
        return t;
    }

    // A 4:2:0 texture (NV12 or I420) whose left half is `left` and right half `right`.
    TexturePtr yuv(Format format, std::uint32_t w, std::uint32_t h, Ycc left, Ycc right) {
        // The interleaved layout has its own helper; from here on the planes are separate and the
        // chroma rows are half as long.
        if (format == Format::nv12) return nv12(w, h, left, right);
        TexturePtr t;
        EXPECT_EQ(device_->create_texture({w, h, Format::i420, kBindShaderResource}, t), Result::ok);
        // Each chroma plane has h / 2 rows of w / 2 bytes, 512 bytes at 64x32. Width and height
        // must be even, or the planes would not cover the picture.
        std::vector<std::uint8_t> y(w * h), u(w / 2 * (h / 2)), v(w / 2 * (h / 2));
        for (std::uint32_t r = 0; r < h; ++r)
            for (std::uint32_t c = 0; c < w; ++c) y[r * w + c] = c < w / 2 ? left.y : right.y;
        for (std::uint32_t r = 0; r < h / 2; ++r)
            for (std::uint32_t c = 0; c < w / 2; ++c) {
                const Ycc& x = c < w / 4 ? left : right;
                u[r * (w / 2) + c] = x.cb;
                v[r * (w / 2) + c] = x.cr;
            }
        // The pitches equal the row widths, so these planes are packed; padded rows are covered by
        // the I420 test.
        EXPECT_EQ(device_->write_i420(*t, y.data(), w, u.data(), w / 2, v.data(), w / 2), Result::ok);
        return t;
    }

    // Takes one pixel from packed BGRA rows and turns it into R, G, B order for comparing. `w` is
    // the width of the picture that was read, not of a region: for width 100, pixel (5, 5) starts
    // at byte 2020. Coordinates are not checked.
    static std::array<int, 3> rgb_at(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t x,
                                     std::uint32_t y) {
        const std::uint8_t* p = &bgra[(y * w + x) * 4];
        return {p[2], p[1], p[0]};
    }

    SDL_Window* window_ = nullptr;
    std::shared_ptr<Device> device_;
};

// Allows 3 steps a channel, since 8-bit luma and chroma do not convert back exactly. For red,
// 1.164 * (81 - 16) + 1.596 * (240 - 128) gives about 254 instead of 255.
void expect_rgb(std::array<int, 3> got, std::array<int, 3> want, const char* where) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 3) << where << " channel " << i;
}

// The setter gives the previous value, so the two calls check each other: the first switches
// protection off and reports on, the second switches it back on and reports off.
TEST_F(GpuTest, DeviceIsGl33OrLaterWithProtectionOn) {
    EXPECT_GE(device_->feature_level(), 0x3300u);
    EXPECT_TRUE(device_->multithread_protected());
    EXPECT_TRUE(device_->set_multithread_protected(false));
    EXPECT_FALSE(device_->set_multithread_protected(true));
    EXPECT_EQ(device_->removed_reason(), Result::ok);
}

// Asks GL itself what the window's framebuffer consists of, instead of relying on the attributes
// that were requested.
TEST_F(GpuTest, WindowFramebufferHasColourOnly) {
    // Starts at -1 because GL_NONE is 0: a query that fails writes nothing, and with 0 here it
    // would pass for a missing depth or stencil buffer.
    GLint colour = -1, depth = -1, stencil = -1;
    ASSERT_EQ(device_->run([&] {
        // Framebuffer 0 has to be bound for this, as GL_BACK_LEFT, GL_DEPTH and GL_STENCIL name
        // attachments of the default framebuffer only.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                              &colour);
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &depth);
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_STENCIL, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                              &stencil);
    }),
              Result::ok);
    // The window system's own buffer is reported as GL_FRAMEBUFFER_DEFAULT; a texture attached by
    // a program would give GL_TEXTURE.
    EXPECT_EQ(colour, GL_FRAMEBUFFER_DEFAULT);
    EXPECT_EQ(depth, GL_NONE) << "a depth buffer costs a window-sized allocation";
    EXPECT_EQ(stencil, GL_NONE);
}

// A table of sizes, formats and bind flags with the expected answer. The last row shows that the
// even-size rule belongs to the 4:2:0 formats: 33x7 is fine for BGRA, even as a render target.
TEST_F(GpuTest, TextureDescriptionsAreChecked) {
    struct Case {
        TextureDesc desc;
        Result want;
    } cases[] = {
        {{0, 16, Format::bgra8, kBindNone}, Result::invalid_arg},
        {{15, 16, Format::nv12, kBindNone}, Result::invalid_arg},           // odd NV12 width
        {{16, 16, Format::nv12, kBindRenderTarget}, Result::invalid_arg},   // NV12 is no render target
        {{100000, 16, Format::bgra8, kBindNone}, Result::invalid_arg},      // beyond the GL limit
        {{16, 16, Format::nv12, kBindNone}, Result::ok},
        {{16, 15, Format::i420, kBindNone}, Result::invalid_arg},           // odd I420 height
        {{16, 16, Format::i420, kBindRenderTarget}, Result::invalid_arg},   // I420 is no render target
        {{16, 16, Format::i420, kBindShaderResource}, Result::ok},
        {{33, 7, Format::bgra8, kBindRenderTarget}, Result::ok},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so a texture left from the row before cannot stand in for one
        // that was not created.
        TexturePtr t;
        EXPECT_EQ(device_->create_texture(c.desc, t), c.want) << c.desc.width << "x" << c.desc.height;
        // The out parameter must agree with the result: set on success, still null on a refusal.
        EXPECT_EQ(t != nullptr, c.want == Result::ok);
    }
}

// Checks the layout of read-back bytes, a region copy with a different pitch in source and
// destination, and the refusal of textures that do not match.
TEST_F(GpuTest, Nv12AndBgraRoundTripAndCopy) {
    TexturePtr a = nv12(64, 32, kRed, kBlue);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(device_->read_texture(*a, bytes), Result::ok);
    // 2048 luma bytes followed by 1024 chroma bytes, with no padding between rows or planes.
    ASSERT_EQ(bytes.size(), 64u * 32 * 3 / 2);
    EXPECT_EQ(bytes[0], kRed.y);
    EXPECT_EQ(bytes[63], kBlue.y);
    EXPECT_EQ(bytes[64 * 32 + 0], kRed.cb);
    EXPECT_EQ(bytes[64 * 32 + 1], kRed.cr);
    // Byte 62 of the first chroma row is the Cb of its last column, 31, which lies in the blue
    // half.
    EXPECT_EQ(bytes[64 * 32 + 62], kBlue.cb);

    // A region copy into a larger texture lands at its offset.
    TexturePtr big;
    ASSERT_EQ(device_->create_texture({128, 64, Format::nv12, kBindNone}, big), Result::ok);
    ASSERT_EQ(device_->copy_region(*big, 0, 0, *a, nullptr), Result::ok);
    ASSERT_EQ(device_->read_texture(*big, bytes), Result::ok);
    EXPECT_EQ(bytes[0], kRed.y);
    // Row 31 at the larger texture's pitch of 128, column 63: the bottom-right corner of the
    // copied 64x32 region. A copy that used the source's pitch would not put blue here.
    EXPECT_EQ(bytes[31 * 128 + 63], kBlue.y);

    TexturePtr bgra, copy;
    ASSERT_EQ(device_->create_texture({4, 2, Format::bgra8, kBindNone}, bgra), Result::ok);
    ASSERT_EQ(device_->create_texture({4, 2, Format::bgra8, kBindNone}, copy), Result::ok);
    std::vector<std::uint8_t> px(4 * 2 * 4);
    // The 32 bytes run from 0 to 217 in steps of 7 without wrapping, so each value is unique and a
    // swapped channel or shifted row cannot go unnoticed.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(device_->write_bgra(*bgra, px.data(), 16), Result::ok);
    ASSERT_EQ(device_->copy_resource(*copy, *bgra), Result::ok);
    ASSERT_EQ(device_->read_texture(*copy, bytes), Result::ok);
    EXPECT_EQ(bytes, px);
    // Sizes or formats that differ are refused.
    EXPECT_EQ(device_->copy_resource(*big, *a), Result::invalid_arg);
    // The pair above differs in size alone; this one differs in format as well.
    EXPECT_EQ(device_->copy_resource(*copy, *a), Result::invalid_arg);
}

// Follows one I420 picture through a packed write, a padded write, a region copy and a queued
// move, checking all three planes separately, since a mix-up of Cb and Cr leaves the luma looking
// right.
TEST_F(GpuTest, I420KeepsItsThreePlanesThroughWritesCopiesAndMoves) {
    // kC is the size of one chroma plane, 32 * 16 = 512 bytes. Read back packed, Cb starts at byte
    // 2048, Cr at 2560, and the picture ends at 3072.
    constexpr std::uint32_t kW = 64, kH = 32, kC = kW / 2 * (kH / 2);
    TexturePtr a = yuv(Format::i420, kW, kH, kRed, kBlue);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(device_->read_texture(*a, bytes), Result::ok);
    ASSERT_EQ(bytes.size(), kW * kH * 3 / 2);
    // Luma, then the Cb plane, then the Cr plane, each packed.
    EXPECT_EQ(bytes[0], kRed.y);
    EXPECT_EQ(bytes[kW - 1], kBlue.y);
    EXPECT_EQ(bytes[kW * kH], kRed.cb);
    EXPECT_EQ(bytes[kW * kH + kW / 2 - 1], kBlue.cb);
    EXPECT_EQ(bytes[kW * kH + kC], kRed.cr);
    // The very last byte, 3071, which also shows that Cr is the plane that ends the picture.
    EXPECT_EQ(bytes[kW * kH + kC + kC - 1], kBlue.cr);

    // Rows wider than the planes (a decoder's padded lines) are read at their pitch.
    {
        // Pitches of 80 for luma and 40 for chroma, against row widths of 64 and 32.
        const std::size_t yp = kW + 16, cp = kW / 2 + 8;
        // Padding is zero, a value none of the picture's planes contains, so padding taken for
        // pixels would break the comparison below.
        std::vector<std::uint8_t> y(yp * kH, 0), u(cp * (kH / 2), 0), v(cp * (kH / 2), 0);
        for (std::uint32_t r = 0; r < kH; ++r) std::memcpy(&y[r * yp], &bytes[r * kW], kW);
        for (std::uint32_t r = 0; r < kH / 2; ++r) {
            std::memcpy(&u[r * cp], &bytes[kW * kH + r * (kW / 2)], kW / 2);
            std::memcpy(&v[r * cp], &bytes[kW * kH + kC + r * (kW / 2)], kW / 2);
        }
        TexturePtr b;
        ASSERT_EQ(device_->create_texture({kW, kH, Format::i420, kBindShaderResource}, b), Result::ok);
        ASSERT_EQ(device_->write_i420(*b, y.data(), yp, u.data(), cp, v.data(), cp), Result::ok);
        std::vector<std::uint8_t> back;
        ASSERT_EQ(device_->read_texture(*b, back), Result::ok);
        // Read-back is packed whatever pitch the write had, so a correct padded write gives
        // exactly the bytes of the packed original.
        EXPECT_EQ(back, bytes);
    }

    // A region copy into a larger texture lands at its offset, in every plane.
    TexturePtr big;
    ASSERT_EQ(device_->create_texture({kW * 2, kH * 2, Format::i420, kBindNone}, big), Result::ok);
    ASSERT_EQ(device_->copy_region(*big, 0, 0, *a, nullptr), Result::ok);
    ASSERT_EQ(device_->read_texture(*big, bytes), Result::ok);
    // The larger texture is 128x64, its chroma planes 64x32, which happens to be the luma size of
    // the small one: 2048 bytes.
    const std::size_t big_c = kW * kH;  // a chroma plane of the larger texture
    EXPECT_EQ(bytes[0], kRed.y);
    EXPECT_EQ(bytes[(kH - 1) * kW * 2 + kW - 1], kBlue.y);
    EXPECT_EQ(bytes[kW * kH * 4 + (kW / 2 - 1)], kBlue.cb);
    // Last copied Cr sample: 8192 luma bytes, 2048 of Cb, then 15 rows of 64 and column 31, byte
    // 11231. The chroma pitch here is kW, half the larger width.
    EXPECT_EQ(bytes[kW * kH * 4 + big_c + (kH / 2 - 1) * kW + kW / 2 - 1], kBlue.cr);

    // A queued write of the three planes goes straight into the slot it is moved into.
    TexturePtr surface, slot = yuv(Format::i420, kW, kH, kWhite, kWhite);
    ASSERT_EQ(device_->create_texture({kW, kH, Format::i420, kBindDecoder | kBindShaderResource}, surface),
              Result::ok);
    // Atomic because the deleter runs wherever the last reference is dropped, which for queued
    // work can be the render thread.
    std::atomic<bool> released{false};
    {
        auto planes = std::shared_ptr<std::vector<std::uint8_t>>(new std::vector<std::uint8_t>(kW * kH * 3 / 2),
                                                                 [&](std::vector<std::uint8_t>* p) {
                                                                     released = true;
                                                                     delete p;
                                                                 });
        std::fill(planes->begin(), planes->begin() + kW * kH, kGreen.y);
        std::fill(planes->begin() + kW * kH, planes->begin() + kW * kH + kC, kGreen.cb);
        std::fill(planes->begin() + kW * kH + kC, planes->end(), kGreen.cr);
        // Taken before the call that moves `planes`: the order in which arguments are evaluated is
        // not fixed, so planes->data() inside the call could find an empty pointer. The address
        // stays good, as moving the owner does not move the bytes.
        const std::uint8_t* y = planes->data();
        ASSERT_EQ(device_->queue_write_i420(surface, y, kW, y + kW * kH, kW / 2, y + kW * kH + kC, kW / 2,
                                            std::move(planes)),
                  Result::ok);
    }
    // Queued behind the write, whose bytes are still on their way, so this move is what makes them
    // go up, directly into `slot`.
    ASSERT_EQ(device_->queue_move_contents(slot, surface), Result::ok);
    EXPECT_EQ(device_->wait_queued(), Result::ok);
    EXPECT_TRUE(released.load());
    ASSERT_EQ(device_->read_texture(*slot, bytes), Result::ok);
    // Luma at row 16, column 32, the middle of the picture. The slot started out white (235), so
    // the old content cannot be mistaken for green (145).
    EXPECT_EQ(bytes[kW * kH / 2 + kW / 2], kGreen.y);
    EXPECT_EQ(bytes[kW * kH + kC / 2], kGreen.cb);
    EXPECT_EQ(bytes[kW * kH + kC + kC / 2], kGreen.cr);

    // Formats and planes that do not fit are refused.
    TexturePtr n = nv12(kW, kH, kRed, kRed);
    // Both textures are 64x32, so the format is the only reason left to refuse.
    EXPECT_EQ(device_->copy_resource(*n, *a), Result::invalid_arg);
    EXPECT_EQ(device_->queue_move_contents(n, a), Result::invalid_arg);
    const std::vector<std::uint8_t> plane(kW * kH, 0);
    EXPECT_EQ(device_->write_i420(*n, plane.data(), kW, plane.data(), kW / 2, plane.data(), kW / 2),
              Result::invalid_arg);
    EXPECT_EQ(device_->write_nv12(*a, plane.data(), kW, plane.data(), kW), Result::invalid_arg);
    // A Cb pitch of 31 is one byte short of the 32-byte row; the other two planes are in order.
    EXPECT_EQ(device_->write_i420(*a, plane.data(), kW, plane.data(), kW / 2 - 1, plane.data(), kW / 2),
              Result::invalid_arg);
    // One missing plane is enough for a refusal, even with a valid pitch given for it.
    EXPECT_EQ(device_->write_i420(*a, plane.data(), kW, plane.data(), kW / 2, nullptr, kW / 2), Result::invalid_arg);
}

// Other drawing code on the device's context (the overlay's atlas upload)
// leaves pixel-store state of its own behind; each write and read-back sets
// what it needs. 854x480 packed tight: luma rows of 854 bytes, I420 chroma
// rows of 427, none a multiple of the alignment left behind.
TEST_F(GpuTest, WritesAndReadBacksSetTheirOwnRowsWhateverWasLeftBehind) {
    using tw::gpu::test::differing_bytes;
    constexpr std::uint32_t kW = 854, kH = 480;
    const struct {
        const char* name;
        Format format;
        bool queued;
    } cases[] = {
        {"I420", Format::i420, false}, {"I420 queued", Format::i420, true},
        {"NV12", Format::nv12, false}, {"NV12 queued", Format::nv12, true},
        {"BGRA", Format::bgra8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(device_->run([] {
            // Pixel-store state belongs to the context and lasts until changed. With this
            // alignment alone, a 427-byte chroma row would be stepped as 432 bytes; the row length
            // of 3 pixels would replace the real width altogether.
            glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 3);
            // The pack values are the counterpart for read-back, and differ from the unpack row
            // length so the two directions do not share a setting.
            glPixelStorei(GL_PACK_ALIGNMENT, 8);
            glPixelStorei(GL_PACK_ROW_LENGTH, 5);
        }), Result::ok);
        TexturePtr t;
        // BGRA rows of 427 pixels are 1708 bytes, no multiple of 8 either.
        const std::uint32_t w = c.format == Format::bgra8 ? kW / 2 : kW;
        ASSERT_EQ(device_->create_texture({w, kH, c.format, kBindShaderResource}, t), Result::ok);
        // The expected bytes depend on their position through the whole picture, so rows read at a
        // wrong step give differences instead of looking alike.
        const std::vector<std::uint8_t> picture = c.format == Format::bgra8
                                                      ? tw::gpu::test::patterned_bytes(std::size_t{w} * kH * 4)
                                                      : tw::gpu::test::packed_picture(kW, kH);
        if (c.format == Format::bgra8) {
            ASSERT_EQ(device_->write_bgra(*t, picture.data(), w * 4), Result::ok);
        } else {
            ASSERT_EQ(tw::gpu::test::write_packed(*device_, t, picture, c.queued), Result::ok);
        }
        std::vector<std::uint8_t> back;
        ASSERT_EQ(device_->read_texture(*t, back), Result::ok);
        EXPECT_EQ(differing_bytes(back, picture), 0u);
    }
}

// Runs one processor through successive settings for both 4:2:0 formats. Its rectangles and ranges
// stay set between blits, so each section changes only what it needs and inherits the rest.
TEST_F(GpuTest, VideoProcessorConvertsAndPlacesThePicture) {
    for (Format format : {Format::nv12, Format::i420}) {
        SCOPED_TRACE(format == Format::nv12 ? "NV12" : "I420");
        TexturePtr in = yuv(format, 64, 32, kRed, kGreen);
        TexturePtr out;
        ASSERT_EQ(device_->create_texture({100, 50, Format::bgra8, kBindRenderTarget}, out), Result::ok);
        // White occurs neither in the picture nor in the black background, so it marks pixels that
        // a blit did not touch.
        const float white[4] = {1, 1, 1, 1};
        ASSERT_EQ(device_->clear_render_target(*out, white), Result::ok);

        std::unique_ptr<VideoProcessor> vp;
        ASSERT_EQ(device_->create_video_processor({64, 32, 100, 50}, vp), Result::ok);
        std::unique_ptr<VideoInputView> iv;
        std::unique_ptr<VideoOutputView> ov;
        ASSERT_EQ(vp->create_input_view(in.get(), iv), Result::ok);
        ASSERT_EQ(vp->create_output_view(out.get(), ov), Result::ok);
        // Wrong kinds of texture are refused as views.
        std::unique_ptr<VideoInputView> bad_in;
        EXPECT_EQ(vp->create_input_view(out.get(), bad_in), Result::invalid_arg);
        std::unique_ptr<VideoOutputView> bad_out;
        EXPECT_EQ(vp->create_output_view(in.get(), bad_out), Result::invalid_arg);

        vp->set_stream_source_rect(true, {0, 0, 64, 32});
        // The 64x32 picture is scaled to 60x30 at (20, 10), leaving a border on each side for the
        // background.
        vp->set_stream_dest_rect(true, {20, 10, 80, 40});
        vp->set_output_target_rect(false, {});
        vp->set_output_background(0, 0, 0, 1);
        vp->set_stream_color_range(ColorRange::limited_16_235);
        vp->set_output_color_range(ColorRange::full_0_255);
        ASSERT_EQ(vp->blt(*ov, *iv), Result::ok);

        std::vector<std::uint8_t> px;
        ASSERT_EQ(device_->read_texture(*out, px), Result::ok);
        expect_rgb(rgb_at(px, 100, 5, 5), {0, 0, 0}, "background top-left");
        expect_rgb(rgb_at(px, 100, 90, 45), {0, 0, 0}, "background bottom-right");
        // Output column 30 is 10 pixels into the 60-pixel destination, about source column 11, in
        // the red half. Column 70 below maps to about source column 53, in the green half.
        expect_rgb(rgb_at(px, 100, 30, 25), {255, 0, 0}, "left half of the picture");
        expect_rgb(rgb_at(px, 100, 70, 25), {0, 255, 0}, "right half of the picture");
        // The input has no alpha of its own, so the processor has to supply it; this is the fourth
        // byte of pixel (30, 25).
        EXPECT_EQ(px[(25 * 100 + 30) * 4 + 3], 255) << "opaque";

        // A source rectangle of the right half only fills the destination green.
        vp->set_stream_source_rect(true, {40, 0, 64, 32});
        vp->set_stream_dest_rect(true, {0, 0, 100, 50});
        ASSERT_EQ(vp->blt(*ov, *iv), Result::ok);
        ASSERT_EQ(device_->read_texture(*out, px), Result::ok);
        // The crop starts at column 40, 8 columns past the colour edge at 32, so even the
        // outermost pixels have no red near enough to blend in while scaling.
        expect_rgb(rgb_at(px, 100, 1, 1), {0, 255, 0}, "cropped, top-left");
        expect_rgb(rgb_at(px, 100, 98, 48), {0, 255, 0}, "cropped, bottom-right");

        // A target area smaller than the output: the picture and its background
        // stay inside it, even where the destination reaches beyond it.
        ASSERT_EQ(device_->clear_render_target(*out, white), Result::ok);
        vp->set_output_target_rect(true, {10, 5, 60, 45});
        vp->set_stream_source_rect(true, {0, 0, 64, 32});
        // The destination reaches past the target area on the left, right and bottom; what can be
        // drawn is the overlap, columns 10 to 60 and rows 20 to 45.
        vp->set_stream_dest_rect(true, {0, 20, 100, 50});
        ASSERT_EQ(vp->blt(*ov, *iv), Result::ok);
        ASSERT_EQ(device_->read_texture(*out, px), Result::ok);
        // Row 10 is inside the target area, which starts at 5, but above the destination at 20, so
        // it takes the background.
        expect_rgb(rgb_at(px, 100, 30, 10), {0, 0, 0}, "background inside the target area");
        expect_rgb(rgb_at(px, 100, 30, 30), {255, 0, 0}, "picture inside the target area");
        // Column 5 lies inside the destination yet left of the target area at 10, and must keep
        // the white it was cleared to.
        expect_rgb(rgb_at(px, 100, 5, 30), {255, 255, 255}, "left of the target area");
        expect_rgb(rgb_at(px, 100, 70, 30), {255, 255, 255}, "right of the target area");
        // Row 47 is still in the destination, which ends at 50, but past the target area's end at
        // 45.
        expect_rgb(rgb_at(px, 100, 30, 47), {255, 255, 255}, "below the target area");
        vp->set_output_target_rect(false, {});

        // Full-range output of limited-range white stays white; limited output compresses it.
        TexturePtr white_in = yuv(format, 16, 16, kWhite, kWhite);
        ASSERT_EQ(vp->create_input_view(white_in.get(), iv), Result::ok);
        // The rectangle still set is 64x32, larger than this 16x16 input, so it is switched off
        // and the whole input is used.
        vp->set_stream_source_rect(false, {});
        vp->set_output_color_range(ColorRange::limited_16_235);
        ASSERT_EQ(vp->blt(*ov, *iv), Result::ok);
        ASSERT_EQ(device_->read_texture(*out, px), Result::ok);
        // Pixel (50, 25) is inside the destination rectangle carried over from the section above.
        // White scales to 16 + 219 = 235 in limited range; a full-range output would give 255.
        expect_rgb(rgb_at(px, 100, 50, 25), {235, 235, 235}, "limited output");
    }
}

// Walks a waitable swap chain through its life: latency slot, drawing, present, resize while the
// buffer is in use, resize once it is free, and a resize that fails.
TEST_F(GpuTest, SwapChainBackBufferFrameLatencySlotAndResize) {
    std::unique_ptr<SwapChain> chain;
    SwapChainDesc desc{320, 200, Format::bgra8, 2, true, device_->allow_tearing()};
    ASSERT_EQ(device_->create_swap_chain(window_, desc, chain), Result::ok);
    auto slot = chain->frame_latency_waitable();
    ASSERT_NE(slot, nullptr);
    // With a latency of one there is a single slot, so the second of the two waits below has to
    // come back empty-handed.
    ASSERT_EQ(chain->set_maximum_frame_latency(1), Result::ok);
    // Signalled at creation, taken by the first wait, given back by a present.
    EXPECT_TRUE(slot->wait(0));
    // A wait of 0 ms does not block; it just reports that the slot is still taken.
    EXPECT_FALSE(slot->wait(0));

    TexturePtr bb;
    ASSERT_EQ(chain->get_buffer(0, bb), Result::ok);
    EXPECT_EQ(bb->desc().width, 320u);
    EXPECT_TRUE(bb->is_window()) << "the back buffer is the window's own framebuffer";
    EXPECT_TRUE(bb->render_target());
    const float blue[4] = {0, 0, 1, 1};
    ASSERT_EQ(device_->clear_render_target(*bb, blue), Result::ok);
    std::vector<std::uint8_t> px;
    // Read before the present, because the contents of a GL back buffer are undefined once buffers
    // have been swapped.
    ASSERT_EQ(device_->read_texture(*bb, px), Result::ok);
    EXPECT_EQ(px[0], 255);  // B
    EXPECT_EQ(px[2], 0);    // R
    ASSERT_EQ(chain->present(0, device_->allow_tearing()), Result::ok);
    // The slot was taken above and nothing but the present could have given it back.
    EXPECT_TRUE(slot->wait(0));

    // A back buffer still referenced blocks the resize; once released it works.
    EXPECT_EQ(chain->resize_buffers(640, 400), Result::invalid_call);
    // Drops the test's own reference, the one that made the resize above answer invalid_call.
    bb.reset();
    ASSERT_EQ(chain->resize_buffers(640, 400), Result::ok);
    ASSERT_EQ(chain->get_buffer(0, bb), Result::ok);
    EXPECT_EQ(bb->desc().width, 640u);
    EXPECT_EQ(bb->desc().height, 400u);
    // Needed again before the next resize: with the buffer still held, the refusal would be
    // invalid_call and the armed fault would not be what is tested.
    bb.reset();
    faults().fail_resize_buffers = 1;
    EXPECT_EQ(chain->resize_buffers(800, 600), Result::fail);
    // The swap chain has to stay usable after the failure, giving out a buffer at its previous
    // size of 640x400.
    ASSERT_EQ(chain->get_buffer(0, bb), Result::ok);
    EXPECT_EQ(bb->desc().width, 640u) << "a failed resize keeps the old buffers";
}

// The back buffer's row 0 is the top of the picture, whether the picture is
// written into it or drawn by the video processor; the window shows it upright.
TEST_F(GpuTest, PresentShowsTheBackBufferUprightInTheWindow) {
    // Fills the back buffer in two ways that must give the same window: pixels written directly,
    // and a picture drawn by the video processor. Each has its own turning of rows to get right.
    std::unique_ptr<SwapChain> chain;
    ASSERT_EQ(device_->create_swap_chain(window_, {320, 200, Format::bgra8, 2, false, false}, chain), Result::ok);
    TexturePtr bb;
    ASSERT_EQ(chain->get_buffer(0, bb), Result::ok);
    // Both entries leave the same picture, red above blue. An ASSERT inside one of them ends only
    // that lambda, and the loop below goes on to the present and its checks.
    const std::function<void()> ways[] = {
        // Top half red, bottom half blue, in back-buffer rows.
        [&] {
            std::vector<std::uint8_t> px(320 * 200 * 4);
            for (int y = 0; y < 200; ++y)
                for (int x = 0; x < 320; ++x) {
                    std::uint8_t* p = &px[(y * 320 + x) * 4];
                    // Bytes are B, G, R, A: rows 0 to 99 get red in the third byte, rows 100 to
                    // 199 get blue in the first.
                    p[0] = y < 100 ? 0 : 255;
                    p[1] = 0;
                    p[2] = y < 100 ? 255 : 0;
                    p[3] = 255;
                }
            ASSERT_EQ(device_->write_bgra(*bb, px.data(), 320 * 4), Result::ok);
        },
        // The same from an NV12 picture, its top half red, drawn over the whole window.
        [&] {
            TexturePtr in;
            ASSERT_EQ(device_->create_texture({32, 32, Format::nv12, kBindShaderResource}, in), Result::ok);
            std::vector<std::uint8_t> y(32 * 32), uv(32 * 16);
            for (int r = 0; r < 32; ++r)
                for (int c = 0; c < 32; ++c) y[r * 32 + c] = r < 16 ? kRed.y : kBlue.y;
            for (int r = 0; r < 16; ++r)
                for (int c = 0; c < 16; ++c) {
                    // Chroma has half the rows, so its colour changes at row 8 where the luma
                    // changes at row 16.
                    uv[r * 32 + 2 * c] = r < 8 ? kRed.cb : kBlue.cb;
                    uv[r * 32 + 2 * c + 1] = r < 8 ? kRed.cr : kBlue.cr;
                }
            ASSERT_EQ(device_->write_nv12(*in, y.data(), 32, uv.data(), 32), Result::ok);
            std::unique_ptr<VideoProcessor> vp;
            ASSERT_EQ(device_->create_video_processor({32, 32, 320, 200}, vp), Result::ok);
            std::unique_ptr<VideoInputView> iv;
            std::unique_ptr<VideoOutputView> ov;
            ASSERT_EQ(vp->create_input_view(in.get(), iv), Result::ok);
            ASSERT_EQ(vp->create_output_view(bb.get(), ov), Result::ok);
            ASSERT_EQ(vp->blt(*ov, *iv), Result::ok);
            std::vector<std::uint8_t> px;
            // Reading the window back must give row 0 at the top as well, so both the drawing and
            // the read-back have to turn the rows around.
            ASSERT_EQ(device_->read_texture(*bb, px), Result::ok);
            expect_rgb(rgb_at(px, 320, 10, 10), {255, 0, 0}, "read back: top");
            expect_rgb(rgb_at(px, 320, 10, 190), {0, 0, 255}, "read back: bottom");
        },
    };
    for (const auto& fill : ways) {
        const float black[4] = {0, 0, 0, 1};
        // Wipes what the previous way left, so a fill that draws nothing cannot pass on the other
        // one's picture.
        ASSERT_EQ(device_->clear_render_target(*bb, black), Result::ok);
        fill();
        ASSERT_EQ(chain->present(0, false), Result::ok);
        // What the window shows: GL rows count from the bottom.
        std::uint8_t top[4] = {0}, bottom[4] = {0};
        device_->run([&] {
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            // The front buffer is what a present has just made visible; the back buffer would say
            // nothing about the swap.
            glReadBuffer(GL_FRONT);
            // GL row 190 of 200, counted from the bottom, is row 9 from the top; GL row 10 in the
            // next call is row 189.
            glReadPixels(10, 190, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, top);
            glReadPixels(10, 10, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, bottom);
            // The read buffer is state of the framebuffer and would otherwise stay on the front
            // buffer for whatever reads the window next.
            glReadBuffer(GL_BACK);
        });
        // These pixels were read as RGBA, so red is index 0 and blue index 2, the reverse of the
        // BGRA bytes from read_texture.
        EXPECT_GE(top[0], 250) << "red at the top of the window";
        EXPECT_LE(top[2], 5);
        EXPECT_GE(bottom[2], 250) << "blue at the bottom of the window";
        EXPECT_LE(bottom[0], 5);
    }
}

// Shows the fallback a caller can take: when a waitable swap chain is refused, the same
// description without the flag succeeds. It then has no slot, and setting a latency is an invalid
// call.
TEST_F(GpuTest, RefusedWaitableSwapChainAndWindowWithoutGl) {
    faults().refuse_waitable_swap_chain = 1;
    std::unique_ptr<SwapChain> chain;
    SwapChainDesc desc{64, 64, Format::bgra8, 2, true, false};
    EXPECT_EQ(device_->create_swap_chain(window_, desc, chain), Result::invalid_arg);
    desc.frame_latency_waitable = false;
    ASSERT_EQ(device_->create_swap_chain(window_, desc, chain), Result::ok);
    EXPECT_EQ(chain->frame_latency_waitable(), nullptr);
    EXPECT_EQ(chain->set_maximum_frame_latency(1), Result::invalid_call);

    // Made without SDL_WINDOW_OPENGL, so a GL context cannot draw into it and the swap chain must
    // be refused.
    SDL_Window* plain = SDL_CreateWindow("plain", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(plain, nullptr);
    std::unique_ptr<SwapChain> other;
    EXPECT_EQ(device_->create_swap_chain(plain, desc, other), Result::invalid_call);
    SDL_DestroyWindow(plain);
}

TEST_F(GpuTest, LostDeviceFailsPresentForGood) {
    std::unique_ptr<SwapChain> chain;
    ASSERT_EQ(device_->create_swap_chain(window_, {64, 64, Format::bgra8, 2, true, false}, chain), Result::ok);
    // A good present first, so that the failure after it is down to the armed fault.
    ASSERT_EQ(chain->present(0, false), Result::ok);
    faults().lose_device_on_present = 1;
    EXPECT_EQ(chain->present(0, false), Result::device_removed);
    // The fault was armed for one present, yet the second fails too: the loss is remembered by the
    // device, not by the call that met it.
    EXPECT_EQ(chain->present(0, false), Result::device_removed);
    EXPECT_EQ(device_->removed_reason(), Result::device_removed);
    TexturePtr t;
    // The description is a valid one, so device_removed shows that the loss also reaches work
    // unrelated to presenting.
    EXPECT_EQ(device_->create_texture({16, 16, Format::bgra8, kBindNone}, t), Result::device_removed);
}

TEST_F(GpuTest, OtherWorkBetweenBindingAndDrawingLeavesTheTargetBound) {
    // The decoder copies, makes textures and reads on the device between the
    // render thread's binding of its target and the overlay's drawing into it.
    TexturePtr target, src, dst, made;
    ASSERT_EQ(device_->create_texture({8, 8, Format::bgra8, kBindRenderTarget}, target), Result::ok);
    ASSERT_EQ(device_->create_texture({8, 8, Format::bgra8, kBindNone}, src), Result::ok);
    ASSERT_EQ(device_->create_texture({8, 8, Format::bgra8, kBindNone}, dst), Result::ok);
    const float black[4] = {0, 0, 0, 1};
    device_->clear_render_target(*target, black);
    std::vector<std::uint8_t> px;
    // Each of these may have to bind a framebuffer of its own while it works, which would displace
    // the target unless it is bound again afterwards.
    const std::function<void()> others[] = {
        [&] { ASSERT_EQ(device_->copy_resource(*dst, *src), Result::ok); },
        [&] { ASSERT_EQ(device_->create_texture({8, 8, Format::bgra8, kBindRenderTarget}, made), Result::ok); },
        [&] { ASSERT_EQ(device_->read_texture(*src, px), Result::ok); },
    };
    for (const auto& other : others) {
        device_->bind_render_target(target.get(), 0, 0, 8, 8);
        // A separate thread makes the call go through the hand-over to the render thread; joining
        // it fixes the order as bind, other work, draw.
        std::thread(other).join();
        // Drawing as the overlay does: into whatever framebuffer is bound.
        device_->run([] {
            // glClear writes to whatever framebuffer is bound and names none itself. Had the other
            // work left its own bound, the target would stay black.
            glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
        });
        ASSERT_EQ(device_->read_texture(*target, px), Result::ok);
        expect_rgb(rgb_at(px, 8, 4, 4), {0, 255, 0}, "the bound target");
        // Back to black, so green in the next round can only come from that round's draw.
        device_->clear_render_target(*target, black);
    }
}

// Four threads share one target, each with its own shade of red. If another thread's clear came
// between a clear and its read-back, the shade read would belong to that other thread.
TEST_F(GpuTest, CallsFromManyThreadsAreHandedToTheRenderThread) {
    TexturePtr target;
    ASSERT_EQ(device_->create_texture({8, 8, Format::bgra8, kBindRenderTarget}, target), Result::ok);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Clear and read back as one unit under the device-wide lock.
                std::lock_guard<std::recursive_mutex> lock(device_->lock());
                // Red comes out as 0, 64, 128 and 191 for the four threads, far enough apart that
                // the tolerance of 1 below cannot confuse them.
                const float c[4] = {t / 4.0f, 0, 0, 1};
                // Both calls take the device-wide lock again on the thread that already holds it,
                // which works because it is recursive.
                device_->clear_render_target(*target, c);
                std::vector<std::uint8_t> px;
                device_->read_texture(*target, px);
                if (std::abs(px[2] - static_cast<int>(t / 4.0f * 255 + 0.5f)) > 1) mismatches++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    bool ran_on_render_thread = false;
    device_->run([&] { ran_on_render_thread = device_->on_render_thread(); });
    EXPECT_TRUE(ran_on_render_thread);
    EXPECT_FALSE(device_->on_render_thread());
}

// Plays a decoder that reuses one surface and one slot while the render thread lags behind.
// Because the same textures serve all three pictures, any reordering of queued work and draws
// would show a neighbour's colour.
TEST_F(GpuTest, QueuedUploadsCopiesAndMovesRunInOrderBeforeTheDrawsMadeAfterThem) {
    constexpr std::uint32_t kW = 64, kH = 32;
    TexturePtr surface, slot, target;
    ASSERT_EQ(device_->create_texture({kW, kH, Format::nv12, kBindDecoder | kBindShaderResource}, surface), Result::ok);
    ASSERT_EQ(device_->create_texture({kW, kH, Format::nv12, kBindShaderResource}, slot), Result::ok);
    ASSERT_EQ(device_->create_texture({kW, kH, Format::bgra8, kBindRenderTarget}, target), Result::ok);
    std::unique_ptr<VideoProcessor> vp;
    ASSERT_EQ(device_->create_video_processor({kW, kH, kW, kH}, vp), Result::ok);
    std::unique_ptr<VideoInputView> in;
    std::unique_ptr<VideoOutputView> out;
    // The view borrows the slot's Texture object, so one view serves every round: copies and moves
    // change what the texture holds, not which object it is.
    ASSERT_EQ(vp->create_input_view(slot.get(), in), Result::ok);
    ASSERT_EQ(vp->create_output_view(target.get(), out), Result::ok);

    // Three pictures, each uploaded into the one surface, copied into the one
    // slot and drawn, while the render thread is busy when they are queued:
    // each draw shows its own picture, never the one before or after it.
    const Ycc colours[] = {kRed, kGreen, kBlue};
    const std::array<int, 3> rgb[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    for (int i = 0; i < 3; ++i) {
        // Declared outside the block because the deleter writes to it after the block has ended,
        // when the upload has run.
        std::atomic<bool> bytes_released{false};
        {
            // The bytes belong to the queued upload alone once it is queued.
            auto planes = std::shared_ptr<std::vector<std::uint8_t>>(
                new std::vector<std::uint8_t>(kW * kH * 3 / 2), [&](std::vector<std::uint8_t>* v) {
                    bytes_released = true;
                    delete v;
                });
            for (std::size_t p = 0; p < kW * kH; ++p) (*planes)[p] = colours[i].y;
            for (std::size_t p = 0; p < kW * kH / 4; ++p) {
                (*planes)[kW * kH + 2 * p] = colours[i].cb;
                (*planes)[kW * kH + 2 * p + 1] = colours[i].cr;
            }
            const std::uint8_t* y = planes->data();
            const std::uint8_t* uv = planes->data() + kW * kH;
            // Keeps queued work from starting, so the count of 2 and the unreleased bytes below
            // are certain and not a matter of timing. The hold ends with this block, before the
            // draw that has to wait for the render thread.
            RenderThreadHold hold(*device_);
            // Neither call waits for the busy render thread. The picture goes
            // on into the slot by a copy, or by a move.
            ASSERT_EQ(device_->queue_write_nv12(surface, y, kW, uv, kW, std::move(planes)), Result::ok);
            if (i == 1) {
                ASSERT_EQ(device_->queue_move_contents(slot, surface), Result::ok);
            } else {
                ASSERT_EQ(device_->queue_copy_region(slot, 0, 0, surface, nullptr), Result::ok);
            }
            EXPECT_EQ(device_->queued_work(), 2u);
            EXPECT_FALSE(bytes_released.load()) << "picture " << i << ": the upload has not run yet";
        }
        // The draw is made after the queued work and sees it done.
        ASSERT_EQ(vp->blt(*out, *in), Result::ok);
        // The blit waited its turn behind the write and the copy or move, so both have left the
        // queue by the time it returns.
        EXPECT_EQ(device_->queued_work(), 0u);
        EXPECT_TRUE(bytes_released.load()) << "picture " << i << ": the bytes are let go once uploaded";
        std::vector<std::uint8_t> px;
        ASSERT_EQ(device_->read_texture(*target, px), Result::ok);
        expect_rgb(rgb_at(px, kW, kW / 2, kH / 2), rgb[i], "the drawn picture");
    }
    EXPECT_EQ(device_->wait_queued(), Result::ok);
    // What a queued call checks at once.
    const std::uint8_t byte = 0;
    // A pointer to one byte will do in these calls, as they are refused on their arguments before
    // any pixels are read.
    EXPECT_EQ(device_->queue_write_nv12(nullptr, &byte, kW, &byte, kW, nullptr), Result::invalid_arg);
    // The pitches are wide enough for BGRA rows, which leaves the format as the reason for
    // refusing.
    EXPECT_EQ(device_->queue_write_nv12(target, &byte, kW * 4, &byte, kW * 4, nullptr), Result::invalid_arg);
    EXPECT_EQ(device_->queue_copy_region(target, 0, 0, slot, nullptr), Result::invalid_arg);
    TexturePtr other_size, other_target;
    ASSERT_EQ(device_->create_texture({kW, kH / 2, Format::nv12, kBindShaderResource}, other_size), Result::ok);
    ASSERT_EQ(device_->create_texture({kW, kH, Format::bgra8, kBindRenderTarget}, other_target), Result::ok);
    EXPECT_EQ(device_->queue_move_contents(slot, other_size), Result::invalid_arg);
    EXPECT_EQ(device_->queue_move_contents(slot, slot), Result::invalid_arg);
    // Size and format match here, so what is left is the render-target rule, reported as
    // invalid_call and not invalid_arg.
    EXPECT_EQ(device_->queue_move_contents(target, other_target), Result::invalid_call) << "a render target keeps its own";
}

// Leaves a queued write waiting on a texture and then ends the wait in each of seven ways. Each
// case checks where the picture landed, and that its bytes are let go.
TEST_F(GpuTest, QueuedWriteGoesUpWhereTheTextureIsNextUsed) {
    constexpr std::uint32_t kW = 32, kH = 16;
    enum class Use { moved_on, copied, read, drawn, written_over, written_again, dropped };
    const std::pair<Use, const char*> uses[] = {
        {Use::moved_on, "moved on"},         {Use::copied, "copied"},
        {Use::read, "read"},                 {Use::drawn, "drawn"},
        {Use::written_over, "written over"}, {Use::written_again, "written again by a queued write"},
        {Use::dropped, "dropped"},
    };
    // Whole-texture planes of one colour; `released` turns true once nothing holds them.
    auto planes_of = [&](Ycc c, std::atomic<bool>& released) {
        auto v = std::shared_ptr<std::vector<std::uint8_t>>(new std::vector<std::uint8_t>(kW * kH * 3 / 2),
                                                            [&released](std::vector<std::uint8_t>* p) {
                                                                released = true;
                                                                delete p;
                                                            });
        for (std::size_t i = 0; i < kW * kH; ++i) (*v)[i] = c.y;
        for (std::size_t i = 0; i < kW * kH / 4; ++i) {
            (*v)[kW * kH + 2 * i] = c.cb;
            (*v)[kW * kH + 2 * i + 1] = c.cr;
        }
        return v;
    };
    auto queue_write = [&](const TexturePtr& t, std::shared_ptr<std::vector<std::uint8_t>> v) {
        const std::uint8_t* y = v->data();
        const std::uint8_t* uv = v->data() + kW * kH;
        return device_->queue_write_nv12(t, y, kW, uv, kW, std::move(v));
    };
    // Samples the first and last luma bytes and the first chroma pair. Reading is itself a use of
    // the texture, so calling this lands a write that is still waiting; that matters to any check
    // made after it.
    auto holds = [&](Texture& t, Ycc c) {
        std::vector<std::uint8_t> px;
        return device_->read_texture(t, px) == Result::ok && px[0] == c.y && px[kW * kH] == c.cb &&
               px[kW * kH + 1] == c.cr && px[kW * kH - 1] == c.y;
    };
    for (const auto& [use, name] : uses) {
        SCOPED_TRACE(name);
        TexturePtr surface, slot = nv12(kW, kH, kWhite, kWhite), target;
        ASSERT_EQ(device_->create_texture({kW, kH, Format::nv12, kBindDecoder | kBindShaderResource}, surface),
                  Result::ok);
        ASSERT_EQ(device_->create_texture({kW, kH, Format::bgra8, kBindRenderTarget}, target), Result::ok);
        std::atomic<bool> released{false};
        ASSERT_EQ(queue_write(surface, planes_of(kGreen, released)), Result::ok);
        // Running the queued write only attaches the bytes to the texture, so an empty queue does
        // not yet mean that they have been uploaded.
        EXPECT_EQ(device_->wait_queued(), Result::ok);
        EXPECT_FALSE(released.load()) << "the bytes wait for the texture's next use";
        switch (use) {
        case Use::moved_on:
            // The waiting write changes hands here. Reading the surface afterwards therefore has
            // nothing left to land and finds no green.
            ASSERT_EQ(device_->queue_move_contents(slot, surface), Result::ok);
            EXPECT_EQ(device_->wait_queued(), Result::ok);
            EXPECT_TRUE(holds(*slot, kGreen));
            // Straight into the slot: the surface's own storage never took the picture.
            EXPECT_FALSE(holds(*surface, kGreen));
            break;
        case Use::copied:
            ASSERT_EQ(device_->queue_copy_region(slot, 0, 0, surface, nullptr), Result::ok);
            EXPECT_EQ(device_->wait_queued(), Result::ok);
            EXPECT_TRUE(holds(*slot, kGreen));
            // A copy needs its source complete, so the write lands in the surface first and both
            // textures end up with the picture.
            EXPECT_TRUE(holds(*surface, kGreen));
            break;
        case Use::read:
            EXPECT_TRUE(holds(*surface, kGreen));
            break;
        case Use::drawn: {
            std::unique_ptr<VideoProcessor> vp;
            std::unique_ptr<VideoInputView> in;
            std::unique_ptr<VideoOutputView> out;
            ASSERT_EQ(device_->create_video_processor({kW, kH, kW, kH}, vp), Result::ok);
            ASSERT_EQ(vp->create_input_view(surface.get(), in), Result::ok);
            ASSERT_EQ(vp->create_output_view(target.get(), out), Result::ok);
            ASSERT_EQ(vp->blt(*out, *in), Result::ok);
            std::vector<std::uint8_t> px;
            ASSERT_EQ(device_->read_texture(*target, px), Result::ok);
            expect_rgb(rgb_at(px, kW, kW / 2, kH / 2), {0, 255, 0}, "the drawn picture");
            break;
        }
        case Use::written_over: {
            std::vector<std::uint8_t> y(kW * kH, kBlue.y), uv(kW * kH / 2);
            for (std::size_t i = 0; i < uv.size(); i += 2) {
                uv[i] = kBlue.cb;
                uv[i + 1] = kBlue.cr;
            }
            // A whole-texture write makes the waiting one pointless. If that were kept, the read
            // on the next line would upload green over the blue.
            ASSERT_EQ(device_->write_nv12(*surface, y.data(), kW, uv.data(), kW), Result::ok);
            EXPECT_TRUE(holds(*surface, kBlue)) << "the later write is not undone by the earlier one";
            break;
        }
        case Use::written_again: {
            // Local to this case, so the second picture's bytes must be gone before it ends; the
            // move and the wait below see to that.
            std::atomic<bool> second_released{false};
            ASSERT_EQ(queue_write(surface, planes_of(kRed, second_released)), Result::ok);
            EXPECT_EQ(device_->wait_queued(), Result::ok);
            EXPECT_TRUE(released.load()) << "the first picture's bytes go once a whole new one replaces them";
            ASSERT_EQ(device_->queue_move_contents(slot, surface), Result::ok);
            EXPECT_EQ(device_->wait_queued(), Result::ok);
            EXPECT_TRUE(holds(*slot, kRed));
            EXPECT_TRUE(second_released.load());
            break;
        }
        case Use::dropped:
            // The queue is empty, so this was the last reference to the texture, and the bytes
            // waiting on it have to go with it without being uploaded.
            surface.reset();
            break;
        }
        EXPECT_TRUE(released.load()) << "the bytes are let go once used";
    }
}

// A GL error another caller left on the context (a draw through run() that
// nobody checked); the next work that checks for errors picks it up.
void leave_stray_gl_error(Device& device) {
    ASSERT_EQ(device.run([] { glEnable(0x7FFF); }), Result::ok);  // no such capability
}

// Separates two answers that are easily confused: the result of a queued call says whether that
// work was accepted, while a failure of work already running comes out through
// take_queued_failure().
TEST_F(GpuTest, QueuedCallSaysWhetherItsOwnWorkWasTakenAndEarlierFailuresComeApart) {
    constexpr std::uint32_t kW = 32, kH = 16;
    // Whole-texture planes of one colour; `released` turns true once nothing holds them.
    auto planes_of = [&](Ycc c, std::atomic<bool>& released) {
        auto v = std::shared_ptr<std::vector<std::uint8_t>>(new std::vector<std::uint8_t>(kW * kH * 3 / 2),
                                                            [&released](std::vector<std::uint8_t>* p) {
                                                                released = true;
                                                                delete p;
                                                            });
        for (std::size_t i = 0; i < kW * kH; ++i) (*v)[i] = c.y;
        for (std::size_t i = 0; i < kW * kH / 4; ++i) {
            (*v)[kW * kH + 2 * i] = c.cb;
            (*v)[kW * kH + 2 * i + 1] = c.cr;
        }
        return v;
    };
    auto queue_write = [&](const TexturePtr& t, std::shared_ptr<std::vector<std::uint8_t>> v) {
        const std::uint8_t* y = v->data();
        const std::uint8_t* uv = v->data() + kW * kH;
        return device_->queue_write_nv12(t, y, kW, uv, kW, std::move(v));
    };
    // Centre luma is row 8, column 16, byte 272. The centre chroma pair is row 4, byte 16 of the
    // chroma plane; that offset has to be even to land on a Cb.
    auto ycc_at_centre = [&](Texture& t) {
        std::vector<std::uint8_t> px;
        EXPECT_EQ(device_->read_texture(t, px), Result::ok);
        const std::size_t c = (kH / 4) * kW + kW / 2;
        return std::array<int, 3>{px[(kH / 2) * kW + kW / 2], px[kW * kH + c], px[kW * kH + c + 1]};
    };
    const std::array<int, 3> green{kGreen.y, kGreen.cb, kGreen.cr};

    // A failure of earlier work, picked up before the move is queued or by
    // the move's own upload: neither makes the move look refused, the slot
    // holds the new picture, and the failure is handed out once.
    enum class StrayError { picked_up_before_the_move, picked_up_by_the_move };
    for (StrayError when : {StrayError::picked_up_before_the_move, StrayError::picked_up_by_the_move}) {
        SCOPED_TRACE(when == StrayError::picked_up_before_the_move ? "before the move" : "by the move");
        TexturePtr surface, slot = nv12(kW, kH, kWhite, kWhite), a = nv12(kW, kH, kRed, kRed),
                            b = nv12(kW, kH, kBlue, kBlue);
        ASSERT_EQ(device_->create_texture({kW, kH, Format::nv12, kBindDecoder | kBindShaderResource}, surface),
                  Result::ok);
        // Confirms that the setup left no failure behind, so the one found later belongs to the
        // stray error.
        ASSERT_EQ(device_->take_queued_failure(), Result::ok);
        std::atomic<bool> released{false};
        if (when == StrayError::picked_up_before_the_move) {
            leave_stray_gl_error(*device_);
            // The copy itself is valid; it merely checks for GL errors first after the stray one
            // and reports it as its own failure.
            ASSERT_EQ(device_->queue_copy_region(b, 0, 0, a, nullptr), Result::ok);
            // An empty run() waits behind the queue just as wait_queued() would, but without
            // handing out the failure and clearing it, which would spoil the checks below.
            ASSERT_EQ(device_->run([] {}), Result::ok);  // the copy has run and failed
            ASSERT_EQ(queue_write(surface, planes_of(kGreen, released)), Result::ok)
                << "an earlier failure is no refusal of this write";
        } else {
            ASSERT_EQ(queue_write(surface, planes_of(kGreen, released)), Result::ok);
            // Left after the write was queued. The write only attaches its bytes, so the first
            // work to check for errors is the upload that the move makes.
            leave_stray_gl_error(*device_);
        }
        ASSERT_EQ(device_->queue_move_contents(slot, surface), Result::ok)
            << "an earlier failure is no refusal of this move";
        ASSERT_EQ(device_->run([] {}), Result::ok);
        EXPECT_TRUE(released.load());
        EXPECT_NE(device_->take_queued_failure(), Result::ok) << "the failure is handed out";
        EXPECT_EQ(device_->take_queued_failure(), Result::ok) << "once";
        // The reported failure was not the move's own, so the upload still had its effect and the
        // white slot must have turned green.
        EXPECT_EQ(ycc_at_centre(*slot), green) << "the slot holds the new picture";
    }

    // A refused move queues nothing: the surface still holds its picture on
    // its way, and a copy takes it into the slot.
    {
        TexturePtr surface, slot = nv12(kW, kH, kWhite, kWhite);
        ASSERT_EQ(device_->create_texture({kW, kH, Format::nv12, kBindDecoder | kBindShaderResource}, surface),
                  Result::ok);
        std::atomic<bool> released{false};
        faults().refuse_queued_move = 1;
        {
            // With the render thread held the write stays outstanding, so a count of 1 proves that
            // the refused move added nothing.
            RenderThreadHold hold(*device_);
            ASSERT_EQ(queue_write(surface, planes_of(kGreen, released)), Result::ok);
            EXPECT_EQ(device_->queue_move_contents(slot, surface), Result::unsupported);
            EXPECT_EQ(device_->queued_work(), 1u) << "only the write is queued";
        }
        // The way out for a caller whose move was refused: nothing was taken from the surface, so
        // an ordinary copy still finds the picture.
        ASSERT_EQ(device_->queue_copy_region(slot, 0, 0, surface, nullptr), Result::ok);
        EXPECT_EQ(device_->wait_queued(), Result::ok);
        EXPECT_EQ(ycc_at_centre(*slot), green);
        EXPECT_EQ(ycc_at_centre(*surface), green);
        EXPECT_TRUE(released.load());
    }

    // A refused write holds nothing: its bytes go with the call.
    {
        TexturePtr surface;
        ASSERT_EQ(device_->create_texture({kW, kH, Format::nv12, kBindDecoder | kBindShaderResource}, surface),
                  Result::ok);
        std::atomic<bool> released{false};
        auto v = planes_of(kRed, released);
        const std::uint8_t* y = v->data();
        // The luma pitch of 16 is half of the 32 needed. Ownership of the bytes had already passed
        // to the call, so they are freed when it returns.
        EXPECT_EQ(device_->queue_write_nv12(surface, y, kW / 2, y + kW * kH, kW, std::move(v)), Result::invalid_arg);
        EXPECT_TRUE(released.load());
        EXPECT_EQ(device_->queued_work(), 0u);
    }
}

TEST_F(GpuTest, QueuedWorkIsBoundedAndHoldsTheCallerBackInsteadOfGrowing) {
    constexpr std::uint32_t kW = 16, kH = 16;
    TexturePtr a, b;
    ASSERT_EQ(device_->create_texture({kW, kH, Format::nv12, kBindShaderResource}, a), Result::ok);
    ASSERT_EQ(device_->create_texture({kW, kH, Format::nv12, kBindShaderResource}, b), Result::ok);
    // Declared ahead of the hold and kept to the end of the test, because the write below passes
    // no owner: nothing but this vector keeps its bytes alive until they go up.
    const std::vector<std::uint8_t> planes(kW * kH * 3 / 2, 100);
    RenderThreadHold hold(*device_);
    for (std::uint32_t i = 0; i < Device::kMaxQueuedWork; ++i)
        ASSERT_EQ(device_->queue_copy_region(b, 0, 0, a, nullptr), Result::ok);
    EXPECT_EQ(device_->queued_work(), Device::kMaxQueuedWork);
    // One more waits until the render thread has run the oldest.
    std::atomic<bool> queued{false};
    std::thread caller([&] {
        // Fifth piece of work with four outstanding, so this thread waits inside the call. It has
        // to be a second thread, since the one that lets the render thread go must stay free.
        EXPECT_EQ(device_->queue_write_nv12(a, planes.data(), kW, planes.data() + kW * kH, kW, nullptr), Result::ok);
        queued = true;
    });
    // Gives the caller time to reach the full queue. On a slow machine it may not get there, which
    // weakens the two checks below but does not make them fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(queued.load()) << "a full queue held the caller back";
    EXPECT_EQ(device_->queued_work(), Device::kMaxQueuedWork) << "and did not grow";
    // Has to come before the join: the caller can only finish once the render thread has run
    // something.
    hold.release();
    caller.join();
    EXPECT_TRUE(queued.load());
    EXPECT_EQ(device_->wait_queued(), Result::ok);
    EXPECT_EQ(device_->queued_work(), 0u);
    std::vector<std::uint8_t> bytes;
    // The write ran last and was still waiting for a use; this read uploads it, which is why the
    // source bytes must still be there.
    ASSERT_EQ(device_->read_texture(*a, bytes), Result::ok);
    EXPECT_EQ(bytes, planes);
}

TEST_F(GpuTest, WaitForRoomHoldsTheCallerBackUntilItsWorkFitsUnderTheBound) {
    constexpr std::uint32_t kW = 16, kH = 16;
    TexturePtr a, b;
    ASSERT_EQ(device_->create_texture({kW, kH, Format::nv12, kBindShaderResource}, a), Result::ok);
    ASSERT_EQ(device_->create_texture({kW, kH, Format::nv12, kBindShaderResource}, b), Result::ok);
    RenderThreadHold hold(*device_);
    // One fewer than the bound, so three are outstanding and exactly one place is free.
    for (std::uint32_t i = 0; i + 1 < Device::kMaxQueuedWork; ++i)
        ASSERT_EQ(device_->queue_copy_region(b, 0, 0, a, nullptr), Result::ok);
    device_->wait_for_room(1);  // one more fits: no wait
    std::atomic<bool> room{false};
    std::thread caller([&] {
        // Three outstanding and two more would make five against a bound of four, so this returns
        // only after at least one has run.
        device_->wait_for_room(2);
        room = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(room.load()) << "two more do not fit while the render thread is held";
    EXPECT_EQ(device_->queued_work(), Device::kMaxQueuedWork - 1);
    hold.release();
    caller.join();
    EXPECT_TRUE(room.load());
    // wait_for_room() takes no place in the queue; it only waits, so the three copies are what is
    // left to finish here.
    EXPECT_EQ(device_->wait_queued(), Result::ok);
    // On the render thread queued work runs at once: there is always room.
    EXPECT_EQ(device_->run([&] { device_->wait_for_room(Device::kMaxQueuedWork); }), Result::ok);
}

// Does without the fixture, whose window is just what must be absent here, and so clears the
// faults and loads GL for itself.
TEST(GpuDevice, OwnHiddenWindowWhenNoneIsGiven) {
    faults().reset();
    ASSERT_TRUE(tw::gpu::test::keep_gl_loaded());
    std::shared_ptr<Device> device;
    ASSERT_EQ(Device::create(nullptr, device), Result::ok);
    TexturePtr t;
    // Creating a texture shows that the context on the device's own window really works.
    EXPECT_EQ(device->create_texture({16, 16, Format::nv12, kBindNone}, t), Result::ok);
    // Armed only after the first device exists, so it meets the second creation, which must report
    // unsupported and leave the pointer null.
    faults().fail_create_device = 1;
    std::shared_ptr<Device> refused;
    EXPECT_EQ(Device::create(nullptr, refused), Result::unsupported);
    EXPECT_EQ(refused, nullptr);
}

}  // namespace
