#pragma once
// The libavcodec decoder behind both kinds of transform. Not thread-safe: the
// synchronous transform calls it on the caller's thread, the asynchronous
// adapter on its codec thread under its own lock.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/mf/mf.h"

struct AVCodec;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVBufferRef;
struct SwsContext;

namespace tw::gpu {
class Texture;
}

namespace tw::mf {

class AvCore {
public:
    AvCore(const AVCodec* codec, Subtype subtype, AVBufferRef* hw_device);
    ~AvCore();
    AvCore(const AvCore&) = delete;
    AvCore& operator=(const AvCore&) = delete;

    Attributes& attributes() { return attributes_; }
    void set_low_latency(bool on) { low_latency_ = on; }

    Result set_input_type(const MediaType* type);
    Result get_output_available_type(std::uint32_t index, MediaType& out) const;
    Result set_output_type(const MediaType* type);
    Result get_output_current_type(MediaType& out) const;
    void set_device_manager(std::shared_ptr<DeviceManager> manager) { manager_ = std::move(manager); }
    bool types_set() const { return input_set_ && output_set_; }
    // A picture at a new size waits for the output type to be set again.
    bool stream_change_pending() const { return pending_change_ != nullptr; }

    // send_packet: EAGAIN and a finished drain map to not_accepting.
    Result process_input(const Sample& sample);
    // receive_frame: EAGAIN maps to need_more_input; a picture at another
    // size than the output type gives transform_stream_change with no sample.
    Result process_output(OutputBuffer& buffer);
    void drain();
    void flush();
    void shutdown();

private:
    Result open_codec();
    void close_codec();
    Result emit(AVFrame* frame, OutputBuffer& buffer);
    Result to_nv12(const AVFrame* frame, std::vector<std::uint8_t>& out, std::uint32_t w, std::uint32_t h);
    // Device surfaces at the size the first pictures will have, made before
    // they come so that the first decode does not wait for them.
    void prepare_surfaces();

    const AVCodec* codec_;
    Subtype subtype_;
    AVBufferRef* hw_device_ = nullptr;
    Attributes attributes_;
    bool low_latency_ = false;

    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::deque<AVFrame*> held_;       // pictures kept back (injected output delay)
    AVFrame* pending_change_ = nullptr;

    MediaType input_{};
    bool input_set_ = false;
    bool output_set_ = false;
    std::uint32_t coded_width_ = 0;
    std::uint32_t coded_height_ = 0;
    std::int64_t last_duration_ = 0;
    bool draining_ = false;
    bool drained_ = false;  // the codec reported its end; the next input restarts it
    bool shut_ = false;

    std::shared_ptr<DeviceManager> manager_;
    std::vector<std::shared_ptr<gpu::Texture>> surfaces_;
    // NV12 bytes converted on the processor from a layout the device does
    // not take (10-bit, 4:2:2 ...), on their way to the device or into a
    // memory buffer; a buffer is used again once no queued upload reads it.
    std::shared_ptr<std::vector<std::uint8_t>> free_staging();
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> staging_;
    SwsContext* sws_ = nullptr;
};

}  // namespace tw::mf
