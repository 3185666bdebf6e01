/*
 * Draws test pictures and encodes them one frame at a time through libavcodec. The constructor
 * checks the spec, opens the encoder and, for a still picture, fills the one reusable frame; a
 * moving picture is redrawn into that frame before each encode. A frame counter drives the
 * timestamps, the keyframe interval and the drawing, so a given spec draws the same pictures in
 * every run. Callers check ok() after construction, because setup failures are reported through
 * error() and not thrown. encode_clip wraps the whole sequence for callers that want a finished
 * list.
 */
#include "sim/agent/video_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>

namespace tw::sim {

namespace {

const char* encoder_name(VideoCodec codec) { return codec == VideoCodec::hevc ? "libx265" : "libx264"; }

// BT.601, limited range (16..235 luma, 16..240 chroma).
void rgb_to_ycbcr(Rgb c, std::uint8_t& y, std::uint8_t& cb, std::uint8_t& cr) {
    const double r = c.r, g = c.g, b = c.b;
    // White (255, 255, 255) gives 16 + 219 = 235, and its chroma terms cancel to 128.
    y = static_cast<std::uint8_t>(std::lround(16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0));
    cb = static_cast<std::uint8_t>(std::lround(128.0 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0));
    cr = static_cast<std::uint8_t>(std::lround(128.0 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0));
}

// A small deterministic generator, so the same spec always gives the same stream.
std::uint32_t next_random(std::uint32_t& state) {
    // A xorshift step: a state of zero would stay zero, so the seed has to be non-zero.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Draws frame `index` of the moving picture into a YUV 4:2:0 frame: diagonal
// stripes of rising frequency, a ring pattern and colour ramps that all scroll
// a few pixels a frame, a bright square that crosses the picture, and noise of
// a few luma steps in every pixel. Motion makes inter frames cost bits; the
// noise keeps every block of every frame from being predicted for free.
void draw_moving(AVFrame* frame, std::uint32_t width, std::uint32_t height, std::uint32_t index) {
    const int shift = static_cast<int>(index) * 3;
    // The ring centre swings up to a quarter of the width to either side of the middle.
    const int cx = static_cast<int>(width) / 2 + static_cast<int>(std::lround(width / 4.0 * std::sin(index * 0.05)));
    const int cy = static_cast<int>(height) / 2;
    const int box = static_cast<int>(std::max<std::uint32_t>(height / 8, 4));
    // The square moves 7 pixels a frame and wraps at the width; near the right edge it is cut off
    // rather than continued on the left.
    const int box_x = static_cast<int>((index * 7) % width);
    const int box_y = static_cast<int>(height) / 3;
    // Seeded from the index alone, so a frame's noise does not depend on which frames were drawn
    // before it.
    std::uint32_t rng = 0x9E3779B9u ^ (index * 2654435761u) ^ 1u;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = frame->data[0] + static_cast<std::size_t>(y) * frame->linesize[0];
        // Integer division gives bands 0 to 7, so stripes are 2 pixels wide at the top and 9 at
        // the bottom.
        const int band = static_cast<int>(y) * 8 / static_cast<int>(height);  // stripe period grows down the picture
        const int period = 2 + band;
        for (std::uint32_t x = 0; x < width; ++x) {
            const int xs = static_cast<int>(x) + shift;
            int v;
            if (x < width / 2) {
                v = ((xs + static_cast<int>(y)) / period) & 1 ? 180 : 60;
            } else {
                const int dx = static_cast<int>(x) - cx, dy = static_cast<int>(y) - cy;
                v = 120 + static_cast<int>(90.0 * std::sin((dx * dx + dy * dy) * 0.0025 - index * 0.3));
            }
            if (static_cast<int>(x) >= box_x && static_cast<int>(x) < box_x + box && static_cast<int>(y) >= box_y &&
                static_cast<int>(y) < box_y + box)
                v = 230;
            // Adds -6 to +6. The clamp matters for the bright square, where 230 + 6 would pass the
            // limit of 235.
            v += static_cast<int>(next_random(rng) % 13) - 6;
            row[x] = static_cast<std::uint8_t>(std::clamp(v, 16, 235));
        }
    }
    for (std::uint32_t y = 0; y < height / 2; ++y) {
        std::uint8_t* cb = frame->data[1] + static_cast<std::size_t>(y) * frame->linesize[1];
        std::uint8_t* cr = frame->data[2] + static_cast<std::size_t>(y) * frame->linesize[2];
        for (std::uint32_t x = 0; x < width / 2; ++x) {
            // Chroma has half the luma resolution, so half the shift keeps the colours moving with
            // the stripes.
            const int xs = static_cast<int>(x) + shift / 2;
            // The ramp runs from 64 to 191 before noise and repeats every 256 chroma samples.
            int u = 128 + static_cast<int>((xs % 256) - 128) / 2;
            int w = 128 + static_cast<int>((static_cast<int>(y) * 2 + shift) % 224 - 112) / 2;
            u += static_cast<int>(next_random(rng) % 5) - 2;
            w += static_cast<int>(next_random(rng) % 5) - 2;
            cb[x] = static_cast<std::uint8_t>(std::clamp(u, 16, 240));
            cr[x] = static_cast<std::uint8_t>(std::clamp(w, 16, 240));
        }
    }
}

}  // namespace

Rgb picture_colour(const PictureSpec& picture, std::uint32_t width, std::uint32_t height, std::uint32_t x,
                   std::uint32_t y) {
    if (picture.kind == PictureKind::solid) return picture.colour;
    if (picture.kind == PictureKind::moving) return {128, 128, 128};  // no one colour: it changes every frame
    const int col = x < width / 2 ? 0 : 1;
    const int row = y < height / 2 ? 0 : 1;
    // Row-major order: the bottom-left quarter has row 1 and column 0, which is entry 2. With a
    // width of 320, x = 160 already belongs to the right half.
    return picture.quads[row * 2 + col];
}

bool VideoSource::encoder_available(VideoCodec codec) {
    return avcodec_find_encoder_by_name(encoder_name(codec)) != nullptr;
}

// ctx_ is assigned only at the very end, so every early return leaves ok() false with the reason
// in error_. Frame and packet are stored in members as soon as they exist, and the destructor
// releases them even after a failed setup.
VideoSource::VideoSource(const VideoSpec& spec) : spec_(spec) {
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name(spec.codec));
    if (!codec) {
        error_ = std::string(encoder_name(spec.codec)) + " is not available";
        return;
    }
    // Each 4:2:0 chroma sample covers a 2x2 block of pixels, so both sides must be even. A rate of
    // zero would make the time base invalid.
    if (spec.width < 16 || spec.height < 16 || (spec.width & 1) || (spec.height & 1) || spec.fps == 0) {
        error_ = "bad picture size or rate";
        return;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = static_cast<int>(spec.width);
    ctx->height = static_cast<int>(spec.height);
    // One tick is one frame, which lets next_frame use its frame counter directly as the
    // timestamp.
    ctx->time_base = AVRational{1, static_cast<int>(spec.fps)};
    ctx->framerate = AVRational{static_cast<int>(spec.fps), 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->bit_rate = static_cast<std::int64_t>(spec.bitrate_kbps) * 1000;
    // Held to the rate like a streaming encoder, with room for keyframes of up to
    // a quarter second's worth of bits.
    ctx->rc_max_rate = ctx->bit_rate;
    // At 4000 kbit/s this is 1,000,000 bits. The cap keeps the value within int for very high
    // rates.
    ctx->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(ctx->bit_rate / 4, 1 << 30));
    // Without an interval the group length is made so large that the encoder does not start
    // periodic keyframes by itself.
    ctx->gop_size = spec.keyframe_interval ? static_cast<int>(spec.keyframe_interval) : 1 << 30;
    ctx->max_b_frames = 0;
    ctx->color_range = AVCOL_RANGE_MPEG;
    // These fields label the stream with the matrix that rgb_to_ycbcr uses, so a decoder can
    // convert back to the same colours.
    ctx->colorspace = AVCOL_SPC_SMPTE170M;
    ctx->color_primaries = AVCOL_PRI_SMPTE170M;
    ctx->color_trc = AVCOL_TRC_SMPTE170M;
    ctx->thread_count = 2;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    // Turns off the encoder's lookahead and frame delay; next_frame relies on getting each packet
    // right after sending its frame.
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
    if (spec.codec == VideoCodec::hevc) {
        // repeat-headers writes the parameter sets again with each keyframe, and open-gop=0 keeps
        // pictures from referring back across one.
        av_opt_set(ctx->priv_data, "x265-params", "log-level=error:repeat-headers=1:bframes=0:info=0:frame-threads=1:rc-lookahead=0:lookahead-slices=0:open-gop=0", 0);
    } else {
        // With scene cut detection off, a sudden change in the picture adds no keyframe of the
        // encoder's own.
        av_opt_set(ctx->priv_data, "x264-params", "bframes=0:scenecut=0:log=-1", 0);
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        // The context is still only in the local variable here, so the destructor would not free
        // it.
        avcodec_free_context(&ctx);
        error_ = std::string("cannot open ") + encoder_name(spec.codec);
        return;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = ctx->width;
    frame_->height = ctx->height;
    if (av_frame_get_buffer(frame_, 0) < 0) {
        avcodec_free_context(&ctx);
        error_ = "cannot allocate the picture";
        return;
    }
    // A still picture is drawn once; every frame shows it.
    if (spec.picture.kind != PictureKind::moving) for (std::uint32_t y = 0; y < spec.height; ++y) {
        for (std::uint32_t x = 0; x < spec.width; ++x) {
            std::uint8_t Y, cb, cr;
            rgb_to_ycbcr(picture_colour(spec.picture, spec.width, spec.height, x, y), Y, cb, cr);
            frame_->data[0][y * frame_->linesize[0] + x] = Y;
            // The top-left pixel of each 2x2 block supplies its chroma; the four are not averaged.
            if (!(x & 1) && !(y & 1)) {
                frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2] = cb;
                frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2] = cr;
            }
        }
    }
    ctx_ = ctx;
}

VideoSource::~VideoSource() {
    if (packet_) av_packet_free(&packet_);
    if (frame_) av_frame_free(&frame_);
    if (ctx_) avcodec_free_context(&ctx_);
}

EncodedFrame VideoSource::next_frame(bool force_keyframe) {
    EncodedFrame out;
    out.index = made_;
    if (!ctx_) return out;
    // The interval counts from frame 0: with 3, frames 0, 3 and 6 are keyframes. A forced keyframe
    // in between does not move that pattern.
    const bool key = force_keyframe || made_ == 0 ||
                     (spec_.keyframe_interval && made_ % spec_.keyframe_interval == 0);
    // The encoder may still hold a reference to the last picture. This copies the buffer if it is
    // shared, so drawing cannot alter what the encoder reads, and a still picture keeps its
    // pixels.
    if (av_frame_make_writable(frame_) < 0) return out;
    if (spec_.picture.kind == PictureKind::moving) draw_moving(frame_, spec_.width, spec_.height, made_);
    frame_->pts = made_;
    // The frame object is reused, so the type must be reset to NONE or one keyframe would force
    // all later ones.
    frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(ctx_, frame_) < 0) {
        error_ = "send_frame failed";
        return out;
    }
    // Zero-latency settings give one packet per frame at once.
    for (;;) {
        // A negative result normally means that the encoder wants the next frame; it ends the loop
        // and is not reported as an error.
        int rc = avcodec_receive_packet(ctx_, packet_);
        if (rc < 0) break;
        out.bytes.insert(out.bytes.end(), packet_->data, packet_->data + packet_->size);
        out.key = out.key || (packet_->flags & AV_PKT_FLAG_KEY);
        av_packet_unref(packet_);
    }
    if (out.bytes.empty()) error_ = "the encoder kept the frame back";
    // Counts every frame the encoder accepted, even one that gave no packet, so timestamps keep
    // rising.
    ++made_;
    return out;
}

// All or nothing: if any frame fails, the clip comes back empty and `error`, when given, holds the
// reason. A count of 0 also gives an empty clip, but without an error.
std::vector<EncodedFrame> VideoSource::encode_clip(const VideoSpec& spec, std::uint32_t count, std::string* error) {
    std::vector<EncodedFrame> clip;
    VideoSource source(spec);
    if (!source.ok()) {
        if (error) *error = source.error();
        return clip;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        EncodedFrame f = source.next_frame(i == 0);
        if (f.bytes.empty()) {
            if (error) *error = source.error();
            clip.clear();
            return clip;
        }
        clip.push_back(std::move(f));
    }
    return clip;
}

}  // namespace tw::sim
