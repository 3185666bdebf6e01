#include "media/dxva2_decoder.h"

#include <GL/gl.h>
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "testing/gl_test_env.h"
#include "testing/render_thread_hold.h"

#include "platform/clock/clock.h"
#include "platform/gpu/device.h"
#include "platform/gpu/faults.h"
#include "platform/mf/faults.h"
#include "sim/agent/video_source.h"
#include "testing/media_test_log.h"

namespace {

using tw::DecodedFrame;
using tw::Dxva2Decoder;
using tw::sim::VideoCodec;
using tw::sim::VideoSource;
using tw::sim::VideoSpec;
using tw::testing::CapturedLog;

constexpr tw::sim::Rgb kColour{200, 40, 40};
// kColour in BT.601 limited range.
constexpr int kY = 91, kCb = 104, kCr = 198;

// Every frame a keyframe: on a loaded machine an asynchronous transform may
// starve a frame now and then, which must not spoil the frames after it.
std::vector<tw::sim::EncodedFrame> clip(VideoCodec codec, std::uint32_t w, std::uint32_t h, std::uint32_t n,
                                        tw::sim::Rgb colour = kColour, bool all_key = false) {
    VideoSpec spec;
    spec.keyframe_interval = all_key ? 1 : 0;
    spec.codec = codec;
    spec.width = w;
    spec.height = h;
    spec.picture.colour = colour;
    std::string error;
    auto frames = VideoSource::encode_clip(spec, n, &error);
    EXPECT_EQ(frames.size(), n) << error;
    return frames;
}

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        tw::mf::faults().reset();
        tw::mf::set_software_async(false);
        ASSERT_TRUE(tw::gpu::test::keep_gl_loaded()) << SDL_GetError();
        ASSERT_EQ(tw::gpu::Device::create(nullptr, device_), tw::gpu::Result::ok);
    }
    void TearDown() override {
        device_.reset();
        tw::mf::faults().reset();
        tw::mf::set_software_async(false);
    }

    void make(bool async) {
        tw::mf::set_software_async(async);
        decoder_ = std::make_unique<Dxva2Decoder>();
        decoder_->on_idr_request = [this] { idr_requests_++; };
    }

    DecodedFrame feed(const tw::sim::EncodedFrame& f, std::uint32_t id) {
        return decoder_->decode(f.bytes.data(), f.bytes.size(), id, f.key);
    }
    // An asynchronous transform finishes its pictures on its own threads, as
    // fast as the machine lets it: feeds the frame again, each call with the
    // next id, until a picture comes out, for as long as a loaded machine may
    // need. `id` is the id of the next call and ends one past the last fed.
    DecodedFrame feed_until_picture(const tw::sim::EncodedFrame& f, std::uint32_t& id, bool async) {
        DecodedFrame out = feed(f, id++);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (async && !out.texture && std::chrono::steady_clock::now() < deadline) out = feed(f, id++);
        return out;
    }

    // Y, Cb, Cr at (x, y) of an NV12 or I420 texture.
    std::array<int, 3> ycc(tw::gpu::Texture* t, std::uint32_t x, std::uint32_t y) {
        std::vector<std::uint8_t> px;
        EXPECT_EQ(device_->read_texture(*t, px), tw::gpu::Result::ok);
        const auto w = t->desc().width, h = t->desc().height;
        const std::uint8_t* c = px.data() + std::size_t(w) * h;
        if (t->desc().format == tw::gpu::Format::i420) {
            const std::size_t at = (y / 2) * (w / 2) + x / 2;
            return {px[y * w + x], c[at], c[std::size_t(w / 2) * (h / 2) + at]};
        }
        return {px[y * w + x], c[(y / 2) * w + (x / 2) * 2], c[(y / 2) * w + (x / 2) * 2 + 1]};
    }

    std::shared_ptr<tw::gpu::Device> device_;
    std::unique_ptr<Dxva2Decoder> decoder_;
    std::atomic<int> idr_requests_{0};
};

struct Branch {
    bool async;
    VideoCodec codec;
};

class DecoderBranches : public DecoderTest, public ::testing::WithParamInterface<Branch> {};

TEST_P(DecoderBranches, DecodesTheAgentsFramesToTheirColour) {
    const Branch b = GetParam();
    CapturedLog log;
    make(b.async);
    const std::uint8_t codec = b.codec == VideoCodec::hevc ? 1 : 0;
    ASSERT_TRUE(decoder_->initialize(codec, 320, 240, device_.get()));
    EXPECT_EQ(decoder_->name(), b.async ? "D3D11VA-MFT(async)" : "D3D11VA-MFT");
    EXPECT_EQ(log.count(std::string("Dxva2Decoder: initialized 320x240 codec=") + std::to_string(codec) + " (" +
                        (b.async ? "asynchronous" : "synchronous") + " MFT)"),
              1);
    EXPECT_EQ(log.count("Dxva2Decoder: using shared D3D11 device"), 1);
    EXPECT_EQ(log.count("Dxva2Decoder: output type set to NV12"), 1);
    EXPECT_EQ(log.count("Dxva2Decoder: asynchronous MFT event pump armed"), b.async ? 1 : 0);
    EXPECT_EQ(log.count_containing("Dxva2Decoder: selected MFT '"), 1);

    auto frames = clip(b.codec, 320, 240, 5, kColour, b.async);
    int pictures = 0;
    std::uint32_t last_id = 0;
    // An asynchronous transform's pictures lag behind its input: the last
    // frame repeats (all are keyframes there) until five pictures came out.
    const std::uint32_t calls = b.async ? 60 : static_cast<std::uint32_t>(frames.size());
    for (std::uint32_t i = 0; i < calls && pictures < 5; ++i) {
        DecodedFrame f = feed(frames[std::min<std::size_t>(i, frames.size() - 1)], 100 + i);
        EXPECT_EQ(f.key, b.async || i == 0);
        EXPECT_EQ(f.width, 320u);
        EXPECT_EQ(f.height, 240u);
        if (!f.texture) {
            EXPECT_EQ(f.frame_id, 100 + i);
            EXPECT_EQ(f.decoded_at_us, 0u);
            continue;
        }
        ++pictures;
        if (b.async) {
            // The asynchronous transform decodes while the next input queues:
            // its pictures may come a call or two later, in order.
            EXPECT_LE(f.frame_id, 100 + i);
            EXPECT_GT(f.frame_id + 1, last_id) << "pictures come in order";
            last_id = f.frame_id + 1;
        } else {
            EXPECT_EQ(f.frame_id, 100 + i);
        }
        EXPECT_NE(f.decoded_at_us, 0u);
        auto c = ycc(f.texture, 160, 120);
        EXPECT_NEAR(c[0], kY, 3);
        EXPECT_NEAR(c[1], kCb, 3);
        EXPECT_NEAR(c[2], kCr, 3);
    }
    if (b.async) {
        EXPECT_EQ(pictures, 5);
    } else {
        EXPECT_EQ(pictures, 5) << "low delay: every call returns its own picture";
    }
    if (b.async) {
        // Only input starvation (each a frame not fed) may count as an error.
        EXPECT_EQ(decoder_->stats().errors, decoder_->stats().not_fed);
    } else {
        EXPECT_EQ(decoder_->stats().errors, 0u);
        EXPECT_EQ(decoder_->stats().not_fed, 0u);
    }
    decoder_->shutdown();
    if (b.async) {
        EXPECT_EQ(log.count_containing("Dxva2Decoder: shutdown (decoded "), 1);
        EXPECT_EQ(decoder_->stats().corrupt, 0u);
    } else {
        EXPECT_EQ(log.count("Dxva2Decoder: shutdown (decoded 5 frames, 0 superseded, 0 input-starved)"), 1);
    }
    decoder_->shutdown();
    EXPECT_EQ(log.count_containing("Dxva2Decoder: shutdown ("), 1) << "a second shutdown is silent";
}

INSTANTIATE_TEST_SUITE_P(Branches, DecoderBranches,
                         ::testing::Values(Branch{false, VideoCodec::h264}, Branch{true, VideoCodec::h264},
                                           Branch{false, VideoCodec::hevc}, Branch{true, VideoCodec::hevc}),
                         [](const auto& info) {
                             return std::string(info.param.async ? "async_" : "sync_") +
                                    (info.param.codec == VideoCodec::hevc ? "hevc" : "h264");
                         });

class DecoderBoth : public DecoderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DecoderBoth, CodedSizeAndSizeChangeMidStreamRebuildThePool) {
    CapturedLog log;
    make(GetParam());
    // 180 lines are coded as 192: the pool is made at that size before the
    // first picture, which then finds it ready.
    ASSERT_TRUE(decoder_->initialize(0, 320, 180, device_.get()));
    // In the transform's format: planar from the software decoder, NV12 from a hardware one.
    EXPECT_EQ(log.count("Dxva2Decoder: created 4 output textures (320x192 I420)") +
                  log.count("Dxva2Decoder: created 4 output textures (320x192 NV12)"),
              1);
    EXPECT_EQ(log.count_prefix("Dxva2Decoder: initialized 320x180 codec=0 "), 1) << "the stream's own size is logged";
    auto small = clip(VideoCodec::h264, 320, 180, 3, kColour, true);
    DecodedFrame last;
    std::uint32_t id = 0;
    for (std::uint32_t i = 0; i < 40 && !(last.texture && i >= small.size()); ++i) {
        DecodedFrame f = feed(small[std::min<std::size_t>(i, small.size() - 1)], id++);
        if (f.texture) last = f;
    }
    ASSERT_NE(last.texture, nullptr);
    EXPECT_EQ(last.width, 320u);
    EXPECT_EQ(last.height, 192u);
    EXPECT_EQ(log.count("Dxva2Decoder: output stream change, re-negotiating"), 1);
    EXPECT_EQ(log.count_prefix("Dxva2Decoder: pool resize"), 0) << "the first picture rebuilt the pool";
    EXPECT_EQ(log.count_containing("recreating pool"), 0);
    EXPECT_EQ(decoder_->retired_textures(), 0u);

    // The agent changes the size: a keyframe at 640x360 (coded 640x368), in blue.
    auto big = clip(VideoCodec::h264, 640, 360, 3, {30, 30, 220}, true);
    DecodedFrame after;
    // The last frame repeats (a still picture) until an asynchronous transform
    // has handed out a picture of the new size.
    for (std::uint32_t i = 0; i < 40 && !(after.texture && after.height == 368); ++i) {
        DecodedFrame f = feed(big[std::min<std::size_t>(i, big.size() - 1)], id++);
        if (f.texture) after = f;
    }
    ASSERT_NE(after.texture, nullptr);
    EXPECT_EQ(after.width, 640u);
    EXPECT_EQ(after.height, 368u);
    EXPECT_EQ(after.texture->desc().height, 368u);
    EXPECT_EQ(log.count("Dxva2Decoder: pool resize 320x192 -> 640x368 (coded size)"), 1);
    EXPECT_EQ(log.count_prefix("Dxva2Decoder: pool resize"), 1);
    auto blue = ycc(after.texture, 320, 180);
    EXPECT_NEAR(blue[1], 212, 4) << "Cb of the blue picture";
    // The slots of the old size that held pictures are retired, no more.
    EXPECT_GE(decoder_->retired_textures(), 1u);
    EXPECT_LE(decoder_->retired_textures(), static_cast<std::size_t>(tw::Dxva2Decoder::kPoolSize));
    // The last picture of the old size is still alive (retired, not released).
    EXPECT_EQ(last.texture->desc().height, 192u);
    auto red = ycc(last.texture, 160, 90);
    EXPECT_NEAR(red[0], kY, 3);
}

TEST_P(DecoderBoth, PictureOfAnEarlierFrameCarriesItsOwnIdAndNewestWins) {
    CapturedLog log;
    make(GetParam());
    ASSERT_TRUE(decoder_->initialize(0, 160, 96, device_.get()));
    auto frames = clip(VideoCodec::h264, 160, 96, 6);
    // The transform keeps one picture back: each call gets the frame before.
    tw::mf::faults().output_delay = 1;
    DecodedFrame f = feed(frames[0], 40);
    EXPECT_EQ(f.texture, nullptr);
    std::uint32_t id = 41;
    for (std::uint32_t i = 1; i <= 2; ++i) {
        // An asynchronous transform may need more calls to finish the picture,
        // each a frame of its own: the picture may be of any frame fed so far.
        f = feed_until_picture(frames[i], id, GetParam());
        ASSERT_NE(f.texture, nullptr);
        if (GetParam()) {
            EXPECT_LT(f.frame_id, id) << "a picture is never ahead of its input";
            EXPECT_GE(f.frame_id, 40u);
        } else {
            EXPECT_EQ(id, 42 + i - 1) << "a synchronous transform answers each call";
            EXPECT_EQ(f.frame_id, 40 + i - 1) << "from the picture's sample time";
        }
    }
    // Two pictures come out in one call: only the newer is returned.
    tw::mf::faults().output_delay = 0;
    f = feed_until_picture(frames[3], id, GetParam());
    ASSERT_NE(f.texture, nullptr);
    if (!GetParam()) {
        EXPECT_EQ(f.frame_id, 43u);
        decoder_->shutdown();
        EXPECT_EQ(log.count("Dxva2Decoder: shutdown (decoded 4 frames, 1 superseded, 0 input-starved)"), 1);
    }
}

TEST_P(DecoderBoth, SixtyCallsWithoutAPictureRequestAKeyframeAtTheRulesRhythm) {
    tw::clock::ManualClock clock(100'000'000);
    tw::clock::ManualClockScope scope(clock);
    CapturedLog log;
    make(GetParam());
    ASSERT_TRUE(decoder_->initialize(0, 160, 96, device_.get()));
    auto frames = clip(VideoCodec::h264, 160, 96, 2);
    tw::mf::faults().output_delay = 1'000'000;  // nothing comes out
    std::uint32_t id = 0, fed = 0;
    // Counts the calls whose frame was fed: on a loaded machine an
    // asynchronous transform may starve one, which ends its call early.
    auto run_to = [&](std::uint32_t calls) {
        while (fed < calls) {
            const auto before = decoder_->stats().not_fed;
            EXPECT_EQ(feed(frames[id == 0 ? 0 : 1], id).texture, nullptr);
            ++id;
            if (decoder_->stats().not_fed == before) ++fed;
        }
    };
    const std::string first = "Dxva2Decoder: 60 consecutive frames with no output, requesting IDR";
    run_to(59);
    EXPECT_EQ(log.count(first), 0);
    run_to(60);
    EXPECT_EQ(log.count(first), 1);
    // Run 300 comes within 2 s of the first request: no request.
    clock.advance_ms(1500);
    run_to(300);
    EXPECT_EQ(log.count_containing("still no output after"), 0);
    clock.advance_ms(1000);
    run_to(599);
    EXPECT_EQ(log.count_containing("still no output after"), 0);
    run_to(600);
    EXPECT_EQ(log.count("Dxva2Decoder: still no output after 600 frames, requesting IDR again"), 1);
    if (GetParam()) {
        // The asynchronous transform stopped waiting for pictures after three misses.
        EXPECT_EQ(log.count("Dxva2Decoder: the transform delivers pictures one call later - no longer waiting 8 ms "
                            "per frame"),
                  1);
        EXPECT_GE(idr_requests_.load(), 2);
    } else {
        EXPECT_EQ(idr_requests_.load(), 2);
        EXPECT_EQ(decoder_->stats().errors, 0u);
    }
}

TEST_P(DecoderBoth, ThreeFailedOutputsInARowRequestOneKeyframe) {
    CapturedLog log;
    make(GetParam());
    ASSERT_TRUE(decoder_->initialize(0, 160, 96, device_.get()));
    auto frames = clip(VideoCodec::h264, 160, 96, 6);
    feed(frames[0], 0);
    tw::mf::faults().fail_process_output = 3;
    // An asynchronous transform is asked for output only when it announced some.
    for (std::uint32_t i = 1; i <= 40 && tw::mf::faults().fail_process_output.load() > 0; ++i)
        feed(frames[std::min<std::uint32_t>(i, 3)], i);
    ASSERT_EQ(tw::mf::faults().fail_process_output.load(), 0);
    EXPECT_EQ(log.count("Dxva2Decoder: ProcessOutput failed (hr=0x80004005)"), 3);
    if (decoder_->stats().not_fed == 0) {
        EXPECT_EQ(log.count("Dxva2Decoder: 3 consecutive errors, requesting IDR"), 1);
        EXPECT_EQ(idr_requests_.load(), 1);
    } else {
        // An input starved on a loaded machine: one more error in the row.
        EXPECT_GE(idr_requests_.load(), 1);
    }
    // A synchronous transform whose pictures were not taken also refuses an input.
    EXPECT_GE(decoder_->stats().errors, 3u);
    const int requests = idr_requests_.load();
    // The count starts again: pictures flow and one more failure asks nothing.
    DecodedFrame f = feed(frames[4], 50);
    // An asynchronous transform stopped waiting after three calls without a
    // picture; its pictures come a call later.
    std::uint32_t id = 51;
    if (!f.texture) f = feed_until_picture(frames[4], id, GetParam());
    EXPECT_NE(f.texture, nullptr);
    tw::mf::faults().fail_process_output = 1;
    feed(frames[5], 100);
    if (decoder_->stats().not_fed == 0) {
        EXPECT_EQ(idr_requests_.load(), requests);
    }
}

INSTANTIATE_TEST_SUITE_P(Branches, DecoderBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "async" : "sync"; });

TEST_F(DecoderTest, DecodeGoesOnWhileTheDeviceDrawsAndThePicturesAreThereForTheDraw) {
    make(false);
    ASSERT_TRUE(decoder_->initialize(0, 160, 96, device_.get()));
    const tw::sim::Rgb blue{30, 30, 220};
    const auto red_frame = clip(VideoCodec::h264, 160, 96, 1, kColour, true);
    const auto blue_frame = clip(VideoCodec::h264, 160, 96, 1, blue, true);
    ASSERT_FALSE(red_frame.empty() || blue_frame.empty());
    DecodedFrame red, second;
    {
        // The render thread is busy drawing and presenting: two pictures
        // (as many as the device queues) come out without waiting for it.
        tw::gpu::test::RenderThreadHold hold(*device_);
        auto decoding = std::async(std::launch::async, [&] {
            red = feed(red_frame[0], 1);
            second = feed(blue_frame[0], 2);
        });
        const bool done = decoding.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(done) << "decoding waited for the busy device";
        hold.release();
        decoding.wait();
    }
    ASSERT_NE(red.texture, nullptr);
    ASSERT_NE(second.texture, nullptr);
    EXPECT_NE(red.texture, second.texture) << "two slots of the pool";
    // Whatever reads the pictures through the device later finds each in its slot.
    const auto r = ycc(red.texture, 80, 48);
    EXPECT_NEAR(r[0], kY, 3);
    EXPECT_NEAR(r[2], kCr, 3);
    const auto b = ycc(second.texture, 80, 48);
    EXPECT_NEAR(b[1], 212, 4) << "Cb of the blue picture";
    EXPECT_EQ(device_->wait_queued(), tw::gpu::Result::ok);
}

TEST_F(DecoderTest, PictureGoesIntoItsSlotPastAnEarlierDeviceFailureAndARefusedMove) {
    // Pure green: Y=145 Cb=54 Cr=34 in BT.601 limited range.
    const tw::sim::Rgb green{0, 255, 0};
    enum class Fault { earlier_failure, refused_move };
    for (Fault fault : {Fault::earlier_failure, Fault::refused_move}) {
        SCOPED_TRACE(fault == Fault::earlier_failure ? "earlier failure" : "refused move");
        CapturedLog log;
        make(false);
        ASSERT_TRUE(decoder_->initialize(0, 160, 96, device_.get()));
        const auto frames = clip(VideoCodec::h264, 160, 96, 3, green, true);
        ASSERT_EQ(frames.size(), 3u);
        ASSERT_NE(feed(frames[0], 1).texture, nullptr);
        EXPECT_EQ(device_->wait_queued(), tw::gpu::Result::ok);
        if (fault == Fault::earlier_failure) {
            // A GL error left on the context by a draw nobody checked, picked
            // up by the next queued work that checks for errors.
            tw::gpu::TexturePtr a, b;
            ASSERT_EQ(device_->create_texture({16, 16, tw::gpu::Format::nv12, tw::gpu::kBindNone}, a),
                      tw::gpu::Result::ok);
            ASSERT_EQ(device_->create_texture({16, 16, tw::gpu::Format::nv12, tw::gpu::kBindNone}, b),
                      tw::gpu::Result::ok);
            ASSERT_EQ(device_->run([] { glEnable(0x7FFF); }), tw::gpu::Result::ok);
            ASSERT_EQ(device_->queue_copy_region(b, 0, 0, a, nullptr), tw::gpu::Result::ok);
            ASSERT_EQ(device_->run([] {}), tw::gpu::Result::ok);
        } else {
            tw::gpu::faults().refuse_queued_move = 1;
        }
        for (std::uint32_t i = 1; i < 3; ++i) {
            const DecodedFrame picture = feed(frames[i], i + 1);
            ASSERT_NE(picture.texture, nullptr) << "picture " << i;
            const auto c = ycc(picture.texture, 80, 48);
            EXPECT_NEAR(c[0], 145, 3) << "picture " << i;
            EXPECT_NEAR(c[1], 54, 3) << "picture " << i;
            EXPECT_NEAR(c[2], 34, 3) << "picture " << i;
        }
        EXPECT_EQ(tw::gpu::faults().refuse_queued_move.load(), 0) << "the move was refused";
        EXPECT_EQ(log.count_prefix("Dxva2Decoder: queued device work failed (hr=0x"),
                  fault == Fault::earlier_failure ? 1 : 0)
            << "an earlier failure is logged once, where it is picked up";
        EXPECT_EQ(log.count_prefix("Dxva2Decoder: ProcessOutput failed"), 0);
        EXPECT_EQ(log.count_prefix("Dxva2Decoder: picture not handed into pool slot"), 0);
        EXPECT_EQ(log.count_prefix("Dxva2Decoder: pool format "), 0) << "the pool was made in the pictures' format";
        EXPECT_EQ(decoder_->stats().errors, 0u);
        EXPECT_EQ(device_->wait_queued(), tw::gpu::Result::ok);
        decoder_.reset();
    }
}

TEST_F(DecoderTest, DecodeBeforeInitializeAndAfterShutdown) {
    CapturedLog log;
    make(false);
    auto frames = clip(VideoCodec::h264, 160, 96, 1);
    DecodedFrame f = feed(frames[0], 7);
    EXPECT_EQ(f.texture, nullptr);
    EXPECT_EQ(f.frame_id, 7u);
    EXPECT_TRUE(f.key);
    EXPECT_EQ(log.count("Dxva2Decoder: not initialized"), 1);
    decoder_->shutdown();
    EXPECT_EQ(log.count_containing("shutdown"), 0);
    ASSERT_TRUE(decoder_->initialize(0, 160, 96, device_.get()));
    decoder_->shutdown();
    EXPECT_EQ(feed(frames[0], 8).texture, nullptr);
    EXPECT_EQ(log.count("Dxva2Decoder: not initialized"), 2);
    // It can be initialized again afterwards.
    ASSERT_TRUE(decoder_->initialize(0, 160, 96, device_.get()));
    EXPECT_NE(feed(frames[0], 9).texture, nullptr);
}

TEST_F(DecoderTest, UnsupportedCodecAndRefusedActivation) {
    CapturedLog log;
    make(false);
    EXPECT_FALSE(decoder_->supports_codec(2));
    EXPECT_TRUE(decoder_->supports_codec(1));
    EXPECT_FALSE(decoder_->initialize(2, 160, 96, device_.get()));
    EXPECT_EQ(log.count("Dxva2Decoder: unsupported codec 2"), 1);
    EXPECT_EQ(log.count("Dxva2Decoder: failed to create MFT decoder"), 1);

    log.clear();
    tw::mf::faults().refuse_activations = 10;
    EXPECT_FALSE(decoder_->initialize(0, 160, 96, device_.get()));
    EXPECT_EQ(log.count("Dxva2Decoder: no hardware MFT registered, using the Microsoft decoder with D3D11 acceleration"),
              1);
    EXPECT_EQ(log.count("Dxva2Decoder: MFT #0 refused to activate (hr=0x80004005) - trying the next one"), 1);
    EXPECT_EQ(log.count("Dxva2Decoder: no MFT decoder found for codec 0 (is the HEVC Video Extension installed?)"), 1);
    EXPECT_EQ(log.count("Dxva2Decoder: failed to create MFT decoder"), 1);
    tw::mf::faults().refuse_activations = 0;
    decoder_->shutdown();

    log.clear();
    tw::mf::faults().fail_startup = 1;
    EXPECT_FALSE(decoder_->initialize(0, 160, 96, device_.get()));
    EXPECT_EQ(log.count("Dxva2Decoder: MFStartup failed (hr=0x80004005)"), 1);
}

TEST_F(DecoderTest, WithoutTheDeviceManagerPicturesAreSkipped) {
    CapturedLog log;
    make(false);
    tw::mf::faults().fail_set_d3d_manager = 1;
    ASSERT_TRUE(decoder_->initialize(0, 160, 96, device_.get()));
    EXPECT_EQ(log.count("Dxva2Decoder: SET_D3D_MANAGER failed (hr=0x80004001), falling back to software decode"), 1);
    auto frames = clip(VideoCodec::h264, 160, 96, 1);
    EXPECT_EQ(feed(frames[0], 0).texture, nullptr);
    EXPECT_EQ(log.count("Dxva2Decoder: MFT returned software buffer, frame skipped"), 1);
}

TEST_F(DecoderTest, OwnDeviceWhenNoneIsShared) {
    CapturedLog log;
    make(false);
    ASSERT_TRUE(decoder_->initialize(0, 160, 96, nullptr));
    EXPECT_EQ(log.count_containing("Dxva2Decoder: created D3D11 device (feature level 0x"), 1);
    auto frames = clip(VideoCodec::h264, 160, 96, 1);
    EXPECT_NE(feed(frames[0], 0).texture, nullptr);
}

TEST_F(DecoderTest, AsyncStarvationAndMEErrorAreCountedAndLogged) {
    CapturedLog log;
    make(true);
    // The transform never asks for input.
    tw::mf::faults().need_input_budget = 0;
    ASSERT_TRUE(decoder_->initialize(0, 160, 96, device_.get()));
    auto frames = clip(VideoCodec::h264, 160, 96, 4, kColour, true);
    EXPECT_EQ(feed(frames[0], 0).texture, nullptr);
    EXPECT_EQ(log.count("Dxva2Decoder: no METransformNeedInput within 50 ms (starved 1 time(s)) - frame 0 not fed"), 1);
    EXPECT_EQ(log.count("Dxva2Decoder: frame 0 (key) was NOT fed to the decoder (1 so far) - the P-frames after it "
                        "reference a picture the decoder lacks"),
              1);
    EXPECT_EQ(decoder_->stats().not_fed, 1u);
    EXPECT_EQ(decoder_->stats().errors, 1u);
    tw::mf::faults().need_input_budget = -1;

    // The transform's error stops the pump: reported once, then every frame starves.
    tw::mf::faults().async_error = static_cast<std::int32_t>(0x8004'1234u);
    const std::string me_error = "Dxva2Decoder: asynchronous MFT reported MEError (hr=0x80041234)";
    std::uint64_t starved_after_error = 0;
    for (std::uint32_t i = 4; i < 24 && starved_after_error == 0; ++i) {
        const bool reported = log.count(me_error) > 0;
        const auto before = decoder_->stats().not_fed;
        feed(frames[1], i);
        if (reported) starved_after_error = decoder_->stats().not_fed - before;
    }
    EXPECT_EQ(starved_after_error, 1u) << "a stopped pump starves every later frame";
    EXPECT_EQ(log.count("Dxva2Decoder: asynchronous MFT reported MEError (hr=0x80041234)"), 1);
    EXPECT_GE(decoder_->stats().not_fed, 2u);
    decoder_->shutdown();
}

}  // namespace
