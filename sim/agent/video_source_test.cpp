/*
 * Checks the encoded test video at two levels. Some tests scan the bytes for NAL unit types and
 * key flags, which shows where keyframes and parameter sets fall; others decode the frames again
 * and compare samples with the colours that were asked for. Two tests run once for each codec,
 * while the rest use the default, H.264. They need an FFmpeg build with the matching encoders and
 * decoders.
 */
#include "sim/agent/video_source.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstring>

namespace {

using tw::sim::EncodedFrame;
using tw::sim::PictureKind;
using tw::sim::VideoCodec;
using tw::sim::VideoSource;
using tw::sim::VideoSpec;

// NAL unit types found in an Annex B access unit.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au, VideoCodec codec) {
    std::vector<int> types;
    // Written as i + 3 < size so that the header byte is always present and an empty buffer does
    // not underflow.
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
        // A four-byte start code (00 00 00 01) matches too, one position later.
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            const std::uint8_t h = au[i + 3];
            // H.264 keeps the type in the low five bits: 0x67 gives 7. HEVC keeps it in bits 1 to
            // 6: 0x42 gives 33.
            types.push_back(codec == VideoCodec::hevc ? (h >> 1) & 0x3F : h & 0x1F);
            i += 3;
        }
    }
    return types;
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Decodes the frames with libavcodec and returns the last picture (YUV 4:2:0).
struct Picture {
    // Both stay 0 when nothing was decoded, which the size assertions in the tests then catch.
    int w = 0, h = 0;
    std::vector<std::uint8_t> y, u, v;
};
Picture decode_last(const std::vector<EncodedFrame>& frames, VideoCodec codec) {
    Picture pic;
    const AVCodec* dec = avcodec_find_decoder(codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    avcodec_open2(ctx, dec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    // Takes every picture that is ready and overwrites the previous one, so the last decoded
    // picture remains at the end.
    auto take = [&] {
        while (avcodec_receive_frame(ctx, f) == 0) {
            pic.w = f->width;
            pic.h = f->height;
            pic.y.assign(static_cast<std::size_t>(pic.w) * pic.h, 0);
            pic.u.assign(static_cast<std::size_t>(pic.w / 2) * (pic.h / 2), 0);
            pic.v = pic.u;
            // Copied row by row because decoder rows can be padded: linesize may exceed the width.
            // The copy has no padding, so sample (x, y) is at y * w + x.
            for (int r = 0; r < pic.h; ++r) std::memcpy(&pic.y[r * pic.w], f->data[0] + r * f->linesize[0], pic.w);
            for (int r = 0; r < pic.h / 2; ++r) {
                std::memcpy(&pic.u[r * (pic.w / 2)], f->data[1] + r * f->linesize[1], pic.w / 2);
                std::memcpy(&pic.v[r * (pic.w / 2)], f->data[2] + r * f->linesize[2], pic.w / 2);
            }
            av_frame_unref(f);
        }
    };
    for (const auto& fr : frames) {
        av_new_packet(pkt, static_cast<int>(fr.bytes.size()));
        std::memcpy(pkt->data, fr.bytes.data(), fr.bytes.size());
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        take();
    }
    // A null packet tells the decoder that the input has ended, so it releases pictures it was
    // still holding back.
    avcodec_send_packet(ctx, nullptr);
    take();
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return pic;
}

class VideoSourceTest : public ::testing::TestWithParam<VideoCodec> {};

TEST_P(VideoSourceTest, KeyframeFirstWithParameterSetsThenReferencedFrames) {
    ASSERT_TRUE(VideoSource::encoder_available(GetParam()));
    VideoSpec spec;
    spec.codec = GetParam();
    spec.width = 320;
    spec.height = 240;
    VideoSource src(spec);
    ASSERT_TRUE(src.ok()) << src.error();
    const int param_set = GetParam() == VideoCodec::hevc ? 33 : 7;  // SPS
    const int idr = GetParam() == VideoCodec::hevc ? 19 : 5;
    for (int i = 0; i < 6; ++i) {
        // The interval is left at 0, so frame 4 is a keyframe only because it is requested here.
        // Frames 1, 2, 3 and 5 must carry neither an IDR picture nor an SPS.
        const bool ask = (i == 4);
        EncodedFrame f = src.next_frame(ask);
        ASSERT_FALSE(f.bytes.empty()) << src.error();
        EXPECT_EQ(f.index, static_cast<std::uint32_t>(i));
        const auto types = nal_types(f.bytes, GetParam());
        const bool expect_key = (i == 0 || i == 4);
        EXPECT_EQ(f.key, expect_key) << "frame " << i;
        EXPECT_EQ(contains(types, param_set), expect_key) << "frame " << i;
        if (GetParam() == VideoCodec::hevc) {
            // HEVC has two IDR types, 19 and 20, and the encoder may use either.
            EXPECT_EQ(contains(types, idr) || contains(types, 20), expect_key) << "frame " << i;
        } else {
            EXPECT_EQ(contains(types, idr), expect_key) << "frame " << i;
        }
    }
}

TEST_P(VideoSourceTest, QuadrantPictureDecodesToItsColours) {
    VideoSpec spec;
    spec.codec = GetParam();
    spec.width = 320;
    spec.height = 192;
    spec.picture.kind = PictureKind::quadrants;
    std::string error;
    auto clip = VideoSource::encode_clip(spec, 5, &error);
    ASSERT_EQ(clip.size(), 5u) << error;
    EXPECT_TRUE(clip[0].key);
    Picture pic = decode_last(clip, GetParam());
    ASSERT_EQ(pic.w, 320);
    ASSERT_EQ(pic.h, 192);
    // Luma of the four quadrant centres, from the BT.601 limited-range formula.
    const int xs[2] = {80, 240}, ys[2] = {48, 144};
    for (int q = 0; q < 4; ++q) {
        const auto c = spec.picture.quads[q];
        const double expect_y = 16.0 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255.0;
        // q % 2 selects the column and q / 2 the row, the same order as the quads. The centres lie
        // far from the borders, where compression mixes neighbouring colours.
        const int x = xs[q % 2], y = ys[q / 2];
        // The margin of 3 allows for rounding and lossy coding. The first quadrant (220, 30, 30)
        // should give a luma of about 90.6 and a Cr of about 211.5.
        EXPECT_NEAR(pic.y[y * pic.w + x], expect_y, 3.0) << "quadrant " << q;
        const double expect_cr = 128.0 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255.0;
        EXPECT_NEAR(pic.v[(y / 2) * (pic.w / 2) + x / 2], expect_cr, 3.0) << "quadrant " << q;
    }
}

// The lambda turns the codec into the test name suffix, which GoogleTest requires to be made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, VideoSourceTest, ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const auto& info) { return info.param == VideoCodec::hevc ? "hevc" : "h264"; });

// The moving picture costs what a game costs: at 1080p60 and 20 Mbit/s the
// keyframe spans a few hundred datagrams, the frames after it stay near the
// rate, and the picture differs from frame to frame.
TEST(VideoSource, MovingPictureFillsTheSessionsBitRate) {
    VideoSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    spec.fps = 60;
    spec.bitrate_kbps = 20000;
    spec.picture.kind = PictureKind::moving;
    std::string error;
    const auto clip = VideoSource::encode_clip(spec, 30, &error);
    ASSERT_EQ(clip.size(), 30u) << error;
    const std::size_t datagram = 1162;
    // Rounds up to whole datagrams. A quarter second at this rate is 625,000 bytes, or 538
    // datagrams, which lies between the two bounds.
    const std::size_t key_datagrams = (clip[0].bytes.size() + datagram - 1) / datagram;
    EXPECT_GE(key_datagrams, 100u);
    EXPECT_LE(key_datagrams, 1000u);
    std::size_t inter_bytes = 0;
    for (std::size_t i = 1; i < clip.size(); ++i) {
        // No interval is set and only frame 0 is forced, so a key flag here would mean that the
        // encoder added a keyframe itself.
        EXPECT_FALSE(clip[i].key);
        inter_bytes += clip[i].bytes.size();
    }
    // About 41,667 bytes a frame, so the average must lie between roughly 16,667 and 83,333 bytes.
    const double per_frame_target = 20000.0 * 1000 / 8 / 60;
    const double per_frame = static_cast<double>(inter_bytes) / (clip.size() - 1);
    EXPECT_GT(per_frame, per_frame_target * 0.4) << "inter frames too cheap to be a realistic stream";
    EXPECT_LT(per_frame, per_frame_target * 2.0);

    const Picture first = decode_last({clip[0]}, VideoCodec::h264);
    // Frame 1 refers to frame 0, so both have to go through the decoder to get the second picture.
    const Picture second = decode_last({clip[0], clip[1]}, VideoCodec::h264);
    ASSERT_EQ(first.w, 1920);
    // Equal sizes are asserted first because the loop below indexes both pictures with one
    // counter.
    ASSERT_EQ(second.y.size(), first.y.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < first.y.size(); ++i) changed += first.y[i] != second.y[i];
    // More than 1,036,800 of the 2,073,600 luma samples must differ.
    EXPECT_GT(changed, first.y.size() / 2);
}

TEST(VideoSource, RefusesOddSizes) {
    VideoSpec spec;
    // Only the width is wrong; the default height and rate are valid.
    spec.width = 321;
    VideoSource src(spec);
    EXPECT_FALSE(src.ok());
    EXPECT_FALSE(src.error().empty());
    // A source that failed to set up must still accept this call and return an empty frame.
    EXPECT_TRUE(src.next_frame().bytes.empty());
}

TEST(VideoSource, KeyframeInterval) {
    VideoSpec spec;
    spec.width = 128;
    spec.height = 96;
    spec.keyframe_interval = 3;
    VideoSource src(spec);
    ASSERT_TRUE(src.ok());
    std::vector<bool> keys;
    for (int i = 0; i < 7; ++i) keys.push_back(src.next_frame().key);
    // Frames 0, 3 and 6 are keyframes without any request from the caller.
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false, true}));
}

}  // namespace
