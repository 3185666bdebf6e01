#pragma once
// The GPU device shared by the video decoder, the renderer and the overlay.
//
// Linux implementation: an OpenGL 3.3 core context through SDL2. A GL context
// is current on one thread only, so the device keeps its own render thread on
// which the context lives; calls from any other thread are handed to it and
// wait for their result. With multithread protection on (the default) every
// call from outside the render thread is handed over under the device-wide
// lock, which a caller may also hold around several calls to keep them
// together; a call that only runs holds nobody back.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/gpu/result.h"

struct SDL_Window;

namespace tw::gpu {

enum class Format : std::uint8_t {
    nv12 = 1,   // 8-bit luma plane + half-size interleaved chroma (Cb, Cr) plane
    bgra8 = 2,  // 8-bit B, G, R, A
    i420 = 3,   // 8-bit luma plane + half-size Cb plane + half-size Cr plane (planar 4:2:0)
};

// The planes a texture of the format has (1 to 3).
constexpr int plane_count(Format format) {
    return format == Format::i420 ? 3 : format == Format::nv12 ? 2 : 1;
}
// A picture of luma and chroma at half the size both ways (NV12 or I420):
// even sizes only, never a render target, drawn by the video processor.
constexpr bool is_yuv420(Format format) { return format == Format::nv12 || format == Format::i420; }

enum BindFlag : std::uint32_t {
    kBindNone = 0,
    kBindShaderResource = 0x8,
    kBindRenderTarget = 0x20,
    kBindDecoder = 0x200,
};

struct TextureDesc {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Format format = Format::bgra8;
    std::uint32_t bind = kBindNone;
};

// Rectangles in pixels, right and bottom exclusive.
struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

class Device;

// A 2D texture of the device. Row 0 is the top row of the picture.
//
// A swap chain's back buffer is the window's own framebuffer, drawn into
// directly: it is a render target without texture storage (is_window()); its
// rows count from the bottom in GL and the device turns them around wherever
// it draws, reads or writes.
class Texture : public std::enable_shared_from_this<Texture> {
public:
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    const TextureDesc& desc() const { return desc_; }
    Device& device() const { return *device_; }
    // GL names for drawing code on the device's render thread: plane 0 (luma
    // or BGRA), plane 1 (NV12 chroma, or I420 Cb) and plane 2 (I420 Cr); the
    // framebuffer is non-zero for a render target.
    unsigned gl_texture(int plane) const { return plane >= 0 && plane < 3 ? tex_[plane] : 0; }
    unsigned gl_framebuffer() const { return fbo_; }
    // The window's framebuffer (a swap chain's back buffer).
    bool is_window() const { return window_; }
    // Something can be drawn into it: a texture with a framebuffer, or the window.
    bool render_target() const { return window_ || fbo_ != 0; }

private:
    friend class Device;
    Texture(std::shared_ptr<Device> device, const TextureDesc& desc) : device_(std::move(device)), desc_(desc) {}
    // A whole-texture NV12 or I420 write queued and not yet uploaded, its
    // planes in the texture's order; touched on the render thread only.
    struct PendingWrite {
        const std::uint8_t* plane[3] = {nullptr, nullptr, nullptr};
        std::size_t pitch[3] = {0, 0, 0};
        std::shared_ptr<const void> keep;
    };
    std::shared_ptr<Device> device_;
    TextureDesc desc_;
    std::optional<PendingWrite> pending_;
    unsigned tex_[3] = {0, 0, 0};
    bool storage_ = false;  // the planes have their storage (render thread only)
    unsigned fbo_ = 0;
    bool window_ = false;
};
using TexturePtr = std::shared_ptr<Texture>;

class VideoProcessor;
struct VideoContentDesc;
class SwapChain;
struct SwapChainDesc;

// The framebuffer of GL windows made from now on and of the device's context:
// colour only. Nothing is drawn with a depth or stencil test, and either
// buffer would cost a window-sized allocation (8 MB at 1080p). Call before
// SDL_CreateWindow for a window the device will draw into.
void set_window_framebuffer_attributes();

class Device : public std::enable_shared_from_this<Device> {
public:
    // Creates the device and its render thread. The context is made against
    // `window` when given (it must have been created with SDL_WINDOW_OPENGL),
    // else against a hidden window of the device's own.
    static Result create(SDL_Window* window, std::shared_ptr<Device>& out);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The context's GL version as 0xMm00 (0x3300 for 3.3).
    std::uint32_t feature_level() const { return feature_level_; }
    // Returns the previous setting.
    bool set_multithread_protected(bool on);
    bool multithread_protected() const;
    // The device-wide lock (recursive).
    std::recursive_mutex& lock() { return lock_; }
    // ok, or device_removed after the device was lost.
    Result removed_reason() const;

    Result create_texture(const TextureDesc& desc, TexturePtr& out);
    // Writes a whole NV12 texture from its two planes (pitches in bytes).
    Result write_nv12(Texture& texture, const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* uv,
                      std::size_t uv_pitch);
    // Writes a whole I420 texture from its three planes (pitches in bytes).
    Result write_i420(Texture& texture, const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* u,
                      std::size_t u_pitch, const std::uint8_t* v, std::size_t v_pitch);
    // Writes a whole BGRA texture.
    Result write_bgra(Texture& texture, const std::uint8_t* pixels, std::size_t pitch);
    // Queued writes, copies and moves, for a caller that must not wait
    // behind the drawing and presenting on the render thread (the decoder's
    // pictures):
    // the call returns once the work is queued; it runs on the render thread
    // after everything queued or called before it and before anything after
    // it, so a draw of the texture called later sees it done. The textures
    // are held until it has run. A queued write takes the whole texture; its
    // bytes go up when the texture is next used (drawn, read, copied, written
    // or moved on), so a picture that is moved on goes straight into the
    // texture that takes it; `keep` (whatever owns the source bytes) is held
    // until then.
    // At most kMaxQueuedWork are outstanding; one more waits until the oldest
    // has run, so a slow render thread holds the caller back instead of the
    // queue growing. The result says whether this work was taken: a failure
    // means it was refused (arguments, a lost device) and nothing was queued.
    // Work that ran and failed is reported apart: its first failure is kept
    // until take_queued_failure() or wait_queued() hands it out, once.
    static constexpr std::uint32_t kMaxQueuedWork = 4;
    Result queue_write_nv12(TexturePtr texture, const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* uv,
                            std::size_t uv_pitch, std::shared_ptr<const void> keep);
    Result queue_write_i420(TexturePtr texture, const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* u,
                            std::size_t u_pitch, const std::uint8_t* v, std::size_t v_pitch,
                            std::shared_ptr<const void> keep);
    Result queue_copy_region(TexturePtr dst, std::uint32_t dst_x, std::uint32_t dst_y, TexturePtr src,
                             const Rect* src_box);
    // Queued: `dst` takes the picture `src` holds, in place of a
    // whole-texture copy: a write still on its way to `src` lands in `dst`,
    // otherwise the two exchange their storage. What `src` holds afterwards
    // is left undefined: for a texture that is written anew before it is
    // read again. Both of one size and format and neither a render target.
    Result queue_move_contents(TexturePtr dst, TexturePtr src);
    // Waits until `items` more queued calls fit under the bound (at most
    // kMaxQueuedWork): a caller takes what its queued work will hold (bytes,
    // textures) only once that work can go in at once, so what a slow render
    // thread holds it back with is not held in addition.
    void wait_for_room(std::uint32_t items);
    // Waits until all queued work has run; gives the first failure of queued
    // work that was not handed out yet (and clears it).
    Result wait_queued();
    // The first failure of queued work that ran since it was last handed out
    // (ok when none), without waiting; cleared once given.
    Result take_queued_failure();
    // Queued work that has not run yet.
    std::uint32_t queued_work() const;
    // Reads a texture back, rows packed: BGRA gives width*height*4 bytes; NV12
    // gives the luma plane followed by the chroma plane, I420 the luma plane,
    // the Cb plane and the Cr plane.
    Result read_texture(Texture& texture, std::vector<std::uint8_t>& out);
    // Whole-texture copy between textures of one size and format.
    Result copy_resource(Texture& dst, Texture& src);
    // Copies `src_box` (the whole source when null) of src to (dst_x, dst_y) of dst.
    Result copy_region(Texture& dst, std::uint32_t dst_x, std::uint32_t dst_y, Texture& src, const Rect* src_box);
    // Fills a render target with a colour (r, g, b, a in 0..1).
    Result clear_render_target(Texture& target, const float rgba[4]);
    // Binds a render target and a viewport for drawing code (null target unbinds).
    void bind_render_target(Texture* target, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
    // The target last bound (null when none).
    Texture* bound_render_target() const { return bound_target_.load(); }
    // On the render thread, for drawing code: a rectangle of the bound target
    // in its own pixels (row 0 at the top) as GL framebuffer coordinates; the
    // window's framebuffer counts rows from the bottom and may differ in size
    // from its swap chain while a resize is on its way (the picture is
    // stretched to it, as a swap chain's buffer is).
    Rect target_to_framebuffer(const Rect& rect) const;
    // On the render thread: whether the bound target is the window (drawing
    // code turns its y axis around).
    bool target_is_window() const;
    // Unbinds everything.
    void clear_state();
    // Submits queued GPU work and waits for it.
    void flush();
    // Runs `fn` on the render thread with the context current (drawing code).
    Result run(const std::function<void()>& fn);
    bool on_render_thread() const;

    Result create_video_processor(const VideoContentDesc& content, std::unique_ptr<VideoProcessor>& out);
    Result create_swap_chain(SDL_Window* window, const SwapChainDesc& desc, std::unique_ptr<SwapChain>& out);
    // Whether presenting without waiting for the display (tearing) is possible.
    bool allow_tearing() const { return allow_tearing_; }

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    Device();
    friend class Texture;
    friend class VideoProcessor;
    friend class SwapChain;
    // Runs fn on the render thread (inline when already there) and waits for
    // it; from another thread it is handed over under the device-wide lock
    // when protected.
    Result call(const std::function<Result()>& fn);
    // Queues fn on the render thread (runs it at once when already there),
    // waiting while kMaxQueuedWork are outstanding. Always takes the work:
    // fn's own failure is kept for take_queued_failure().
    Result queue(std::function<Result()> fn);
    // Checks a copy of `src_box` of src to (dst_x, dst_y) of dst; gives the
    // box and its size clipped to the destination.
    static Result check_copy(const Texture& dst, std::uint32_t dst_x, std::uint32_t dst_y, const Texture& src,
                             const Rect* src_box, Rect& box, std::int32_t& width, std::int32_t& height);
    // On the render thread: `t` made ready for use, its storage made and a
    // write still on its way to it landed.
    static Result settle(Texture& t);
    static void make_storage(Texture& t);
    // On the render thread: the write on its way to `from` (there must be
    // one) uploaded into `into`.
    static Result upload_pending(Texture& from, Texture& into);
    // On the render thread: every plane of an NV12 or I420 texture, whole
    // (pitches in bytes).
    static Result upload_planes(Texture& t, const Texture::PendingWrite& w);
    // A whole-texture write of the format: the texture's planes, each with
    // rows of at least its width.
    static bool write_ok(const Texture& t, Format format, const Texture::PendingWrite& w);
    // A checked whole-texture write of every plane, made now or queued.
    Result write_now(Texture& t, const Texture::PendingWrite& w);
    Result queue_write(TexturePtr t, Texture::PendingWrite w);
    // On the render thread: the copy itself.
    Result copy_now(Texture& dst, std::uint32_t dst_x, std::uint32_t dst_y, Texture& src, const Rect& box,
                    std::int32_t width, std::int32_t height);
    // On the render thread: `rect` of `target` as framebuffer coordinates.
    Rect framebuffer_rect(const Texture& target, const Rect& rect) const;
    // A render target standing for the window's framebuffer.
    TexturePtr make_window_texture(std::uint32_t width, std::uint32_t height);
    void release_texture_names(const unsigned (&tex)[3], unsigned fbo);
    // On the render thread: binds the target bind_render_target() chose again.
    void rebind_target();

    std::shared_ptr<Impl> impl_;
    std::recursive_mutex lock_;
    std::uint32_t feature_level_ = 0;
    bool allow_tearing_ = false;
    std::atomic<Texture*> bound_target_{nullptr};
};

// ---- video processor: NV12 or I420 to BGRA with scaling -------------------
struct VideoContentDesc {
    std::uint32_t input_width = 0;
    std::uint32_t input_height = 0;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
};

enum class ColorRange : std::uint8_t { full_0_255 = 0, limited_16_235 = 1 };

// The input of one blit: an NV12 or I420 texture (borrowed; it must outlive the view).
class VideoInputView {
public:
    Texture* texture() const { return texture_; }

private:
    friend class VideoProcessor;
    explicit VideoInputView(Texture* t) : texture_(t) {}
    Texture* texture_;
};

// The output of blits: a BGRA render target (borrowed).
class VideoOutputView {
public:
    Texture* texture() const { return texture_; }

private:
    friend class VideoProcessor;
    explicit VideoOutputView(Texture* t) : texture_(t) {}
    Texture* texture_;
};

class VideoProcessor {
public:
    ~VideoProcessor();
    const VideoContentDesc& content() const { return content_; }
    Result create_input_view(Texture* texture, std::unique_ptr<VideoInputView>& out);
    Result create_output_view(Texture* texture, std::unique_ptr<VideoOutputView>& out);

    void set_stream_source_rect(bool enable, const Rect& rect);
    void set_stream_dest_rect(bool enable, const Rect& rect);
    void set_output_target_rect(bool enable, const Rect& rect);
    void set_output_background(float r, float g, float b, float a);
    void set_stream_color_range(ColorRange range);
    void set_output_color_range(ColorRange range);

    // Converts the input's source rectangle (BT.601) into the destination
    // rectangle of the output target area, filled with the background around it.
    Result blt(VideoOutputView& output, VideoInputView& input);

private:
    friend class Device;
    VideoProcessor(std::shared_ptr<Device> device, const VideoContentDesc& content)
        : device_(std::move(device)), content_(content) {}
    std::shared_ptr<Device> device_;
    VideoContentDesc content_;
    bool src_enabled_ = false, dst_enabled_ = false, target_enabled_ = false;
    Rect src_{}, dst_{}, target_{};
    float background_[4] = {0, 0, 0, 1};
    ColorRange in_range_ = ColorRange::limited_16_235;
    ColorRange out_range_ = ColorRange::full_0_255;
};

// ---- swap chain ------------------------------------------------------------
struct SwapChainDesc {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Format format = Format::bgra8;
    std::uint32_t buffer_count = 2;
    bool frame_latency_waitable = false;
    bool allow_tearing = false;
};

// The frame-latency slot of a waitable swap chain: signalled at creation,
// taken by a wait, given back when a present has completed.
class FrameLatencySlot {
public:
    explicit FrameLatencySlot(std::uint32_t max_latency) : max_(max_latency), count_(max_latency) {}
    // True when a slot was taken within `ms`.
    bool wait(std::uint32_t ms);
    void release();
    void set_max_latency(std::uint32_t n);

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::uint32_t max_;
    std::uint32_t count_;
};

class SwapChain {
public:
    ~SwapChain();
    const SwapChainDesc& desc() const { return desc_; }
    // The back buffer, a BGRA render target at the swap chain's size.
    Result get_buffer(std::uint32_t index, TexturePtr& out);
    // New size; every reference to the old back buffer must be gone.
    Result resize_buffers(std::uint32_t width, std::uint32_t height);
    // Shows what was drawn into the window's framebuffer and finishes the
    // frame, then gives the frame-latency slot back.
    Result present(std::uint32_t sync_interval, bool allow_tearing);
    Result set_maximum_frame_latency(std::uint32_t frames);
    // Null unless the swap chain was made waitable.
    std::shared_ptr<FrameLatencySlot> frame_latency_waitable() const { return slot_; }

private:
    friend class Device;
    SwapChain(std::shared_ptr<Device> device, SDL_Window* window, const SwapChainDesc& desc)
        : device_(std::move(device)), window_(window), desc_(desc) {}
    std::shared_ptr<Device> device_;
    SDL_Window* window_;
    SwapChainDesc desc_;
    TexturePtr back_buffer_;
    std::weak_ptr<Texture> handed_out_;
    std::shared_ptr<FrameLatencySlot> slot_;
};

}  // namespace tw::gpu
