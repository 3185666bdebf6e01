#pragma once
// The agent's picture for tests: real H.264 or HEVC access units (Annex B,
// parameter sets before every keyframe, no B-frames) encoded with libx264 or
// libx265 from a picture the test chooses, at a given size and rate, so the
// engine decodes real frames and a test can check the colours on screen. The
// moving picture stands in for a game: fine detail that scrolls and fresh noise
// in every frame, so frames cost what a real stream's frames cost at the rate
// asked (at 1080p60 and 20 Mbit/s a keyframe is a few hundred datagrams).
#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tw::sim {

enum class VideoCodec : std::uint8_t { h264 = 0, hevc = 1 };

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

enum class PictureKind : std::uint8_t {
    solid,      // one colour
    quadrants,  // four colours: top-left, top-right, bottom-left, bottom-right
    moving,     // fine stripes, rings and colour ramps that scroll, plus noise; new every frame
};

struct PictureSpec {
    PictureKind kind = PictureKind::solid;
    Rgb colour{200, 40, 40};                                   // solid
    Rgb quads[4] = {{220, 30, 30}, {30, 200, 30}, {30, 30, 220}, {235, 235, 235}};
};

struct VideoSpec {
    VideoCodec codec = VideoCodec::h264;
    std::uint32_t width = 640;
    std::uint32_t height = 360;
    std::uint32_t fps = 60;
    std::uint32_t bitrate_kbps = 4000;
    PictureSpec picture;
    // Frames between keyframes when the sender does not ask; 0: only the first
    // frame and requested ones are keyframes.
    std::uint32_t keyframe_interval = 0;
};

struct EncodedFrame {
    std::vector<std::uint8_t> bytes;
    bool key = false;
    std::uint32_t index = 0;  // position in the source's output, from 0
};

// The colour at (x, y) of the picture (size width x height).
Rgb picture_colour(const PictureSpec& picture, std::uint32_t width, std::uint32_t height, std::uint32_t x,
                   std::uint32_t y);

class VideoSource {
public:
    explicit VideoSource(const VideoSpec& spec);
    ~VideoSource();
    VideoSource(const VideoSource&) = delete;
    VideoSource& operator=(const VideoSource&) = delete;

    // Whether libavcodec of this system has the encoder (libx264 / libx265).
    static bool encoder_available(VideoCodec codec);

    bool ok() const { return ctx_ != nullptr; }
    const std::string& error() const { return error_; }
    const VideoSpec& spec() const { return spec_; }

    // Encodes the next frame; a keyframe when asked, when it is the first or
    // when the interval says so. Empty bytes on failure.
    EncodedFrame next_frame(bool force_keyframe = false);

    // A clip encoded at start: a keyframe followed by `count - 1` frames that
    // each reference the one before, so a sender can loop it and restart at
    // frame 0 for every keyframe request.
    static std::vector<EncodedFrame> encode_clip(const VideoSpec& spec, std::uint32_t count, std::string* error = nullptr);

private:
    VideoSpec spec_;
    std::string error_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::uint32_t made_ = 0;
};

}  // namespace tw::sim
