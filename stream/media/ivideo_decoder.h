#pragma once
// The interface through which the session drives its video decoder.
#include <cstdint>
#include <string>

namespace tw::gpu {
class Device;
class Texture;
}  // namespace tw::gpu

namespace tw {

// One decode call's result: at most one picture in the decoder's texture pool.
// The pool keeps ownership; the texture is overwritten four pictures later and
// released by shutdown, so a caller draws it soon and never keeps it.
struct DecodedFrame {
    gpu::Texture* texture = nullptr;  // null when the call produced no picture
    std::uint32_t frame_id = 0;       // the call's id, or the picture's own when it is from an earlier frame
    std::uint64_t decoded_at_us = 0;  // now_us when the picture entered the pool; 0 without one
    std::uint32_t width = 0;          // the decoder's current picture (pool) size
    std::uint32_t height = 0;
    bool key = false;  // the keyframe flag given to the call
};

struct DecoderStats {
    std::uint64_t not_fed = 0;  // frames the transform did not take
    std::uint64_t corrupt = 0;  // pictures the transform flagged as corrupt
    std::uint64_t errors = 0;   // decode errors and input starvations
};

class IVideoDecoder {
public:
    virtual ~IVideoDecoder() = default;
    // codec: 0 H.264, 1 HEVC. shared_device: the renderer's device, or null.
    virtual bool initialize(std::uint8_t codec, std::uint32_t width, std::uint32_t height,
                            gpu::Device* shared_device) = 0;
    virtual DecodedFrame decode(const std::uint8_t* data, std::size_t length, std::uint32_t frame_id, bool keyframe) = 0;
    virtual void shutdown() = 0;
    virtual bool supports_codec(std::uint8_t codec) const = 0;
    virtual std::string name() const = 0;
    virtual DecoderStats stats() const = 0;
};

}  // namespace tw
