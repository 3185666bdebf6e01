#pragma once
// Video decoder transforms: the decoding layer under the video decoder.
//
// A small interface of our own in the shape the decoder drives: a two-pass
// enumeration of decoder transforms (hardware ones, then every one) with
// friendly names and per-entry activation, attributes, media types, samples
// with times, synchronous transforms and asynchronous ones that announce
// NeedInput / HaveOutput / DrainComplete / Error through an event generator,
// and a device manager through which decoded pictures land in textures of the
// GPU layer. The Linux implementation decodes with libavcodec (VAAPI when a
// render node answers, software otherwise).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mf/result.h"

namespace tw::gpu {
class Device;
class Texture;
}  // namespace tw::gpu

namespace tw::mf {

// ---- start-up -----------------------------------------------------------
enum class StartupMode : std::uint8_t { full, lite };
// Counted: every successful startup owes one shutdown.
Result startup(StartupMode mode);
Result shutdown();

// ---- media types ---------------------------------------------------------
enum class Subtype : std::uint8_t { unknown = 0, h264, hevc, nv12, i420 };
const char* subtype_name(Subtype subtype);

// A video media type (the major type is always video in this layer).
struct MediaType {
    Subtype subtype = Subtype::unknown;
    std::uint32_t width = 0;  // frame size; 0 = not set
    std::uint32_t height = 0;
    bool progressive = true;
};

// The size of the pictures a decoder most likely gives for a stream of width x
// height: whole 16-pixel blocks for H.264 (macroblocks) and HEVC (the coding
// block size encoders pad to); other subtypes keep the size. A stream coded
// otherwise changes the size with its first picture.
MediaType coded_size(Subtype subtype, std::uint32_t width, std::uint32_t height);

// ---- attributes ----------------------------------------------------------
enum class AttrKey : std::uint32_t {
    transform_async,          // u32: the transform is asynchronous
    transform_async_unlock,   // u32: the owner handles the asynchronous model
    low_latency_mode,         // u32: decode for lowest latency
    friendly_name,            // string: an enumerated entry's name
    sample_clean_point,       // u32: the sample starts a keyframe
    sample_frame_corruption,  // u32: the decoder concealed errors in this picture
    // u32, a transform's: its pictures land in planar 4:2:0 device textures
    // (gpu::Format::i420) rather than NV12 ones; the owner makes its own
    // textures for them in that format, so they take the pictures as they are.
    transform_planar_output,
};

// A thread-safe key/value store of u32 and string values.
class Attributes {
public:
    Result get_u32(AttrKey key, std::uint32_t& out) const;
    Result set_u32(AttrKey key, std::uint32_t value);
    Result get_string(AttrKey key, std::string& out) const;
    Result set_string(AttrKey key, std::string value);

private:
    struct Item {
        AttrKey key;
        std::uint32_t u32 = 0;
        std::optional<std::string> text;
    };
    mutable std::mutex mutex_;
    std::vector<Item> items_;
};

// ---- buffers and samples -------------------------------------------------
class TextureBuffer;

class Buffer {
public:
    virtual ~Buffer() = default;
    // The buffer as a device-texture buffer, or null for a memory buffer.
    virtual TextureBuffer* texture_buffer() { return nullptr; }
    virtual std::size_t current_length() const = 0;
};

// Bytes in system memory.
class MemoryBuffer final : public Buffer {
public:
    explicit MemoryBuffer(std::size_t max_length);
    Result lock(std::uint8_t*& data, std::size_t& max_length, std::size_t& current_length);
    Result unlock();
    Result set_current_length(std::size_t length);
    std::size_t current_length() const override { return current_; }
    const std::uint8_t* data() const { return bytes_.data(); }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t current_ = 0;
    bool locked_ = false;
};
Result create_memory_buffer(std::size_t max_length, std::shared_ptr<MemoryBuffer>& out);

// One subresource of a texture on the GPU layer's device. A transform writes
// such a texture whole for each picture it hands out and never reads it
// back (its reference pictures are its own), so the owner may take what the
// texture holds instead of copying it.
class TextureBuffer final : public Buffer {
public:
    TextureBuffer(std::shared_ptr<gpu::Texture> texture, std::uint32_t subresource)
        : texture_(std::move(texture)), subresource_(subresource) {}
    TextureBuffer* texture_buffer() override { return this; }
    std::size_t current_length() const override;
    Result get_resource(std::shared_ptr<gpu::Texture>& out) const;
    std::uint32_t subresource_index() const { return subresource_; }

private:
    std::shared_ptr<gpu::Texture> texture_;
    std::uint32_t subresource_;
};

class Sample {
public:
    Result add_buffer(std::shared_ptr<Buffer> buffer);
    std::uint32_t buffer_count() const { return static_cast<std::uint32_t>(buffers_.size()); }
    Result get_buffer(std::uint32_t index, std::shared_ptr<Buffer>& out) const;
    void set_time(std::int64_t t100ns) { time_ = t100ns; }
    Result get_time(std::int64_t& out) const;
    void set_duration(std::int64_t d100ns) { duration_ = d100ns; }
    Result get_duration(std::int64_t& out) const;
    Attributes& attributes() { return attributes_; }
    const Attributes& attributes() const { return attributes_; }

private:
    std::vector<std::shared_ptr<Buffer>> buffers_;
    std::optional<std::int64_t> time_;
    std::optional<std::int64_t> duration_;
    Attributes attributes_;
};
Result create_sample(std::shared_ptr<Sample>& out);

// ---- device manager ------------------------------------------------------
// Hands the GPU device to a transform, so its pictures land in device textures.
class DeviceManager {
public:
    explicit DeviceManager(std::uint32_t token) : token_(token) {}
    Result reset_device(const std::shared_ptr<gpu::Device>& device, std::uint32_t token);
    std::shared_ptr<gpu::Device> device() const;

private:
    mutable std::mutex mutex_;
    std::uint32_t token_;
    std::shared_ptr<gpu::Device> device_;
};
Result create_device_manager(std::uint32_t& token, std::shared_ptr<DeviceManager>& out);

// ---- events (asynchronous transforms) ------------------------------------
enum class EventType : std::uint32_t {
    unknown = 0,
    error = 1,
    transform_need_input = 601,
    transform_have_output = 602,
    transform_drain_complete = 603,
    transform_marker = 604,
};

struct Event {
    EventType type = EventType::unknown;
    Result status = Result::ok;
};

// The outcome of one event request, handed to the callback's invoke.
class AsyncResult {
public:
    AsyncResult(Result status, std::optional<Event> event) : status_(status), event_(event) {}
    Result status() const { return status_; }

private:
    friend class EventQueue;
    Result status_;
    std::optional<Event> event_;
};

// Implemented by whoever asks for events; invoke runs on a work-queue thread.
class AsyncCallback {
public:
    virtual ~AsyncCallback() = default;
    virtual Result invoke(AsyncResult& result) = 0;
};

class EventGenerator {
public:
    virtual ~EventGenerator() = default;
    // Asks for the next event; the callback is invoked once, on a work-queue
    // thread, when it is there (or with the shutdown result when the
    // transform shuts down). One request at a time.
    virtual Result begin_get_event(std::shared_ptr<AsyncCallback> callback) = 0;
    // Inside invoke: the event the request brought, or the request's failure.
    virtual Result end_get_event(AsyncResult& result, Event& out) = 0;
};

// ---- transforms ----------------------------------------------------------
enum class Message : std::uint8_t {
    set_d3d_manager,
    notify_begin_streaming,
    notify_end_streaming,
    notify_start_of_stream,
    notify_end_of_stream,
    command_drain,
    command_flush,
};

enum class CodecApiKey : std::uint8_t { low_latency_mode };

// Codec settings interface (present on our transforms).
class CodecApi {
public:
    virtual ~CodecApi() = default;
    virtual Result set_value(CodecApiKey key, bool value) = 0;
};

struct OutputBuffer {
    std::uint32_t stream_id = 0;
    std::shared_ptr<Sample> sample;  // filled by the transform
    std::uint32_t status = 0;
};

class Transform {
public:
    virtual ~Transform() = default;
    virtual Result get_attributes(Attributes*& out) = 0;
    // Null when the transform has no codec settings interface.
    virtual CodecApi* codec_api() = 0;
    // no_interface for a synchronous transform.
    virtual Result query_event_generator(std::shared_ptr<EventGenerator>& out) = 0;
    virtual Result process_message(Message message, std::shared_ptr<DeviceManager> manager = nullptr) = 0;
    virtual Result set_input_type(std::uint32_t stream, const MediaType* type, std::uint32_t flags) = 0;
    virtual Result get_output_available_type(std::uint32_t stream, std::uint32_t index, MediaType& out) = 0;
    virtual Result set_output_type(std::uint32_t stream, const MediaType* type, std::uint32_t flags) = 0;
    virtual Result get_output_current_type(std::uint32_t stream, MediaType& out) = 0;
    virtual Result process_input(std::uint32_t stream, const std::shared_ptr<Sample>& sample, std::uint32_t flags) = 0;
    virtual Result process_output(std::uint32_t flags, OutputBuffer& buffer, std::uint32_t& status) = 0;
    // Releases the codec and ends every pending event request with Result::shutdown.
    virtual Result shutdown() = 0;
};

// ---- enumeration ---------------------------------------------------------
enum EnumFlag : std::uint32_t {
    enum_sync = 0x1,
    enum_async = 0x2,
    enum_hardware = 0x4,
    enum_all = 0x3F,
    enum_sort_and_filter = 0x40,
};

// One enumerated decoder; each activation makes a fresh transform.
class Activation {
public:
    virtual ~Activation() = default;
    virtual Result get_attributes(Attributes*& out) = 0;
    virtual Result activate_object(std::shared_ptr<Transform>& out) = 0;
};

// Video decoders that take `input` (any output). Hardware entries (VAAPI) are
// listed only when a render node answers; with enum_sort_and_filter hardware
// entries come first. An empty list is a success.
Result enum_video_decoders(std::uint32_t flags, Subtype input, std::vector<std::shared_ptr<Activation>>& out);

// Whether software decoders are handed out as asynchronous transforms (the
// asynchronous adapter) instead of synchronous ones. Default: off, unless the
// environment variable TW_MF_ASYNC is "1" when the layer is first used.
void set_software_async(bool on);
bool software_async();

}  // namespace tw::mf
