/*
 * Draws decoded pictures into a window's swap chain through a GPU video processor. initialize
 * builds the device, swap chain, back buffer and processor; then render draws a picture,
 * bind_target allows more drawing on top, and present shows the result. render also keeps the
 * picture, so that redraw_snapshot can run the same draw again without a new one. mutex_ guards
 * this state, and the private helpers expect it to be held. The frame latency slot has its own
 * slot_mutex_, taken after mutex_ where both are needed, so that waiting for a slot does not block
 * drawing.
 */
#include "media/d3d11_renderer.h"

#include <SDL2/SDL.h>
#include <spdlog/spdlog.h>

#include <vector>

#include "platform/clock/clock.h"

namespace tw {

namespace {
std::uint32_t hex(gpu::Result r) { return gpu::code(r); }
}  // namespace

// shutdown returns early when initialized_ is false, as after a failed initialize or a lost
// device, though objects may still be held. The release is therefore repeated here; on members
// already reset it does nothing. The lock comes after shutdown, which takes mutex_ itself.
D3d11Renderer::~D3d11Renderer() {
    shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_.reset();
    release_all();
}

bool D3d11Renderer::initialize(SDL_Window* window, std::uint32_t width, std::uint32_t height) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the helpers run, because the swap chain description takes its size from these
    // members.
    output_width_ = width;
    output_height_ = height;
    if (!create_device_and_swapchain(window)) {
        spdlog::error("D3d11Renderer: failed to create device/swapchain");
        return false;
    }
    if (!create_render_target()) {
        spdlog::error("D3d11Renderer: failed to create render target");
        return false;
    }
    // Not fatal: draw tries to make a processor when a picture's size differs from the recorded
    // one, and copies the texture if it has none.
    if (!create_video_processor(width, height))
        spdlog::warn("D3d11Renderer: video processor unavailable, will use direct copy");
    initialized_ = true;
    spdlog::info("D3d11Renderer: initialized {}x{} (tearing={})", width, height, tearing_);
    return true;
}

bool D3d11Renderer::create_device_and_swapchain(SDL_Window* window) {
    // The window must be a live SDL window; the GPU layer draws into it directly.
    if (!window || SDL_GetWindowID(window) == 0) {
        spdlog::error("D3d11Renderer: SDL_GetWindowWMInfo failed: {}", window ? SDL_GetError() : "no window");
        return false;
    }
    std::shared_ptr<gpu::Device> device;
    gpu::Result hr = gpu::Device::create(window, device);
    if (gpu::failed(hr)) {
        spdlog::error("D3d11Renderer: D3D11CreateDevice failed (0x{:08x})", hex(hr));
        return false;
    }
    device->set_multithread_protected(true);
    device_ = device;
    device_ptr_ = device.get();
    tearing_ = device->allow_tearing();

    gpu::SwapChainDesc desc;
    desc.width = output_width_;
    desc.height = output_height_;
    desc.format = gpu::Format::bgra8;
    desc.buffer_count = 2;
    // Asked for first; if the chain is refused, the same description is tried once more without
    // this flag.
    desc.frame_latency_waitable = true;
    desc.allow_tearing = tearing_;
    hr = device_->create_swap_chain(window, desc, swap_chain_);
    bool waitable = gpu::succeeded(hr);
    if (!waitable) {
        spdlog::warn(
            "D3d11Renderer: waitable swap chain refused (0x{:08x}) - retrying without "
            "DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT",
            hex(hr));
        desc.frame_latency_waitable = false;
        hr = device_->create_swap_chain(window, desc, swap_chain_);
        if (gpu::failed(hr)) {
            spdlog::error("D3d11Renderer: CreateSwapChainForHwnd failed (0x{:08x})", hex(hr));
            return false;
        }
    }
    std::shared_ptr<gpu::FrameLatencySlot> slot;
    if (waitable) {
        // A limit of 1 keeps at most one frame queued, for low delay. DXGI accepts this call only
        // on a chain made with the waitable flag, so it sits inside this branch.
        gpu::Result lr = swap_chain_->set_maximum_frame_latency(1);
        if (gpu::failed(lr)) spdlog::warn("D3d11Renderer: SetMaximumFrameLatency(1) failed (0x{:08x})", hex(lr));
        slot = swap_chain_->frame_latency_waitable();
        if (!slot) {
            spdlog::warn("D3d11Renderer: no frame latency waitable object - the render thread draws without the slot wait");
            // Cleared so that resize does not set the latency again on a chain that has no slot to
            // wait on.
            waitable = false;
        }
    }
    {
        // wait_for_slot reads slot_ under this lock alone, so mutex_, already held by initialize,
        // would not protect it.
        std::lock_guard<std::mutex> slot_lock(slot_mutex_);
        slot_ = slot;
        waitable_ = waitable;
    }
    spdlog::info("D3d11Renderer: D3D11 device created (level 0x{:04x}, waitable swapchain={})",
                 device_->feature_level(), waitable);
    return true;
}

// Run at start and again after each successful resize. The output view goes too, because it was
// made for the old back buffer; draw makes a new one when it finds none.
bool D3d11Renderer::create_render_target() {
    render_target_ = false;
    back_buffer_.reset();
    output_view_.reset();
    gpu::Result hr = swap_chain_->get_buffer(0, back_buffer_);
    if (gpu::failed(hr)) {
        spdlog::error("D3d11Renderer: GetBuffer failed (0x{:08x})", hex(hr));
        return false;
    }
    if (!back_buffer_->render_target()) {
        spdlog::error("D3d11Renderer: CreateRenderTargetView failed (0x{:08x})", hex(gpu::Result::invalid_arg));
        return false;
    }
    render_target_ = true;
    return true;
}

// The recorded input size changes only on success. draw compares each picture's texture with it to
// decide whether a new processor is needed.
bool D3d11Renderer::create_video_processor(std::uint32_t width, std::uint32_t height) {
    video_processor_.reset();
    gpu::VideoContentDesc content{width, height, width, height};
    if (!device_ || gpu::failed(device_->create_video_processor(content, video_processor_))) return false;
    vp_input_width_ = width;
    vp_input_height_ = height;
    spdlog::debug("D3d11Renderer: video processor created for NV12→BGRA ({}x{})", width, height);
    return true;
}

void D3d11Renderer::prepare_first_picture() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || !swap_chain_ || !back_buffer_) return;
    const float black[4] = {0, 0, 0, 1};
    device_->clear_render_target(*back_buffer_, black);
    // A software GL driver builds its drawing code for each kind of texture
    // on the first draw (tens of milliseconds); sides that are not a power of
    // two, as the pictures' are not, make it build the pictures' kind here:
    // planar 4:2:0, as a software decoder's pictures come (a machine with a
    // hardware decoder, whose pictures are NV12, has a hardware GL driver).
    constexpr std::uint32_t kSide = 6;
    // Declared before the two views, so it is destroyed after them.
    gpu::TexturePtr picture;
    std::unique_ptr<gpu::VideoInputView> in;
    std::unique_ptr<gpu::VideoOutputView> out;
    // Luma 16 with chroma 128 is black in limited-range video. One 3x3 chroma plane serves as both
    // U and V.
    const std::vector<std::uint8_t> luma(kSide * kSide, 16), chroma(kSide / 2 * (kSide / 2), 128);
    // Each step needs the one before it, so the first failure skips the trial draw. The present
    // below still runs.
    if (video_processor_ &&
        gpu::succeeded(device_->create_texture({kSide, kSide, gpu::Format::i420, gpu::kBindShaderResource}, picture)) &&
        gpu::succeeded(device_->write_i420(*picture, luma.data(), kSide, chroma.data(), kSide / 2, chroma.data(),
                                           kSide / 2)) &&
        gpu::succeeded(video_processor_->create_input_view(picture.get(), in)) &&
        gpu::succeeded(video_processor_->create_output_view(back_buffer_.get(), out))) {
        // Nothing set here carries over: draw sets all three rectangles again for each picture.
        video_processor_->set_stream_source_rect(false, {});
        video_processor_->set_stream_dest_rect(false, {});
        video_processor_->set_output_target_rect(false, {});
        video_processor_->blt(*out, *in);
    }
    // The window system makes its image buffers on the first present (tens
    // of milliseconds more): the window shows black, as it did.
    swap_chain_->present(0, tearing_);
}

// The output view was created by the processor, so it goes first. The recorded input size stays,
// and resize reads it after this call.
void D3d11Renderer::release_video_processor() {
    output_view_.reset();
    video_processor_.reset();
}

// Returns the time spent in drawing, without the wait for the lock, or 0 if nothing was drawn. It
// does not present; the caller does that separately.
float D3d11Renderer::render(gpu::Texture* texture, std::int32_t stream_width, std::int32_t stream_height) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || !texture) return 0.0f;
    const std::uint64_t t0 = now_us();
    draw(*texture, stream_width, stream_height);
    // The snapshot is the picture itself: the decoder's pool leaves a texture
    // alone while it is held here, so the overlay can be redrawn on it.
    if (back_buffer_) {
        // lock() gives a shared owner only if the texture is held by a shared_ptr; otherwise the
        // result is null and there is no snapshot.
        snapshot_ = texture->weak_from_this().lock();
        snapshot_width_ = stream_width;
        snapshot_height_ = stream_height;
        if (snapshot_ && !has_snapshot_) spdlog::debug("D3d11Renderer: frame snapshot texture created");
        has_snapshot_ = snapshot_ != nullptr;
    }
    return static_cast<float>(now_us() - t0);
}

// Shared by render and redraw_snapshot, with mutex_ held. The texture's own size selects the
// processor, while stream_width and stream_height drive the layout, so the two may differ.
void D3d11Renderer::draw(gpu::Texture& texture, std::int32_t stream_width, std::int32_t stream_height) {
    const auto& td = texture.desc();
    if (td.width != vp_input_width_ || td.height != vp_input_height_) {
        spdlog::info("D3d11Renderer: input texture {}x{} != VP {}x{}, recreating", td.width, td.height, vp_input_width_,
                     vp_input_height_);
        create_video_processor(td.width, td.height);
        // This view belonged to the replaced processor; it is made again below for the new one.
        output_view_.reset();
    }
    if (!video_processor_) {
        // Without a processor the picture could only be copied as it is, and
        // an NV12 picture does not copy into the window's BGRA buffer.
        if (back_buffer_) device_->copy_resource(*back_buffer_, texture);
        return;
    }
    std::unique_ptr<gpu::VideoInputView> input_view;
    if (gpu::failed(video_processor_->create_input_view(&texture, input_view))) return;
    // The output view is kept between pictures, while the input view is made anew for each call
    // because the texture may change.
    if (!output_view_ && back_buffer_) video_processor_->create_output_view(back_buffer_.get(), output_view_);
    if (!output_view_) return;
    LayoutRect src, dst;
    compute_layout_rects(static_cast<std::int32_t>(output_width_), static_cast<std::int32_t>(output_height_),
                         stream_width, stream_height, scale_mode_, src, dst);
    RenderLayout now{static_cast<std::int32_t>(output_width_),
                     static_cast<std::int32_t>(output_height_),
                     stream_width,
                     stream_height,
                     scale_mode_,
                     src.x, src.y, src.w, src.h,
                     dst.x, dst.y, dst.w, dst.h};
    // The comparison only limits logging: a steady stream logs its layout once, not for each
    // picture.
    const RenderLayout& l = last_layout_;
    if (now.output_width != l.output_width || now.output_height != l.output_height ||
        now.stream_width != l.stream_width || now.stream_height != l.stream_height || now.mode != l.mode ||
        now.src_x != l.src_x || now.src_y != l.src_y || now.src_w != l.src_w || now.src_h != l.src_h ||
        now.dst_x != l.dst_x || now.dst_y != l.dst_y || now.dst_w != l.dst_w || now.dst_h != l.dst_h)
        spdlog::info("D3d11Renderer: output {}x{}, stream {}x{}, {} -> src {},{} {}x{} dst {},{} {}x{}", output_width_,
                     output_height_, stream_width, stream_height, scale_mode_name(scale_mode_), src.x, src.y, src.w,
                     src.h, dst.x, dst.y, dst.w, dst.h);
    // Stored on each draw, so that layout() reports the rectangles of the latest picture,
    // including a scale mode changed since the one before.
    last_layout_ = now;
    video_processor_->set_stream_source_rect(true, {src.x, src.y, src.x + src.w, src.y + src.h});
    // The rectangles want right and bottom edges, not sizes: a 1920x1080 picture at 0,60 becomes
    // 0, 60, 1920, 1140.
    video_processor_->set_stream_dest_rect(true, {dst.x, dst.y, dst.x + dst.w, dst.y + dst.h});
    video_processor_->set_output_target_rect(false, {});
    // Opaque black for the output outside dst, such as the bars of a fitted picture.
    video_processor_->set_output_background(0, 0, 0, 1);
    // Together with the next line this stretches luma 16..235 to 0..255. Without it black would
    // show as dark grey and white as light grey.
    video_processor_->set_stream_color_range(gpu::ColorRange::limited_16_235);
    video_processor_->set_output_color_range(gpu::ColorRange::full_0_255);
    gpu::Result hr = video_processor_->blt(*output_view_, *input_view);
    if (gpu::failed(hr)) spdlog::warn("D3d11Renderer: VideoProcessorBlt failed (0x{:08x})", hex(hr));
}

// The kept picture is not touched, so redraw_snapshot can still bring it back after a clear.
void D3d11Renderer::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || !render_target_ || !back_buffer_) return;
    const float black[4] = {0, 0, 0, 1};
    device_->clear_render_target(*back_buffer_, black);
}

// Uses the present scale mode, so a mode change shows without a new picture. Returns false when
// none is held, as after a resize until the next render.
bool D3d11Renderer::redraw_snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || !snapshot_ || !has_snapshot_ || !back_buffer_) return false;
    draw(*snapshot_, snapshot_width_, snapshot_height_);
    return true;
}

void D3d11Renderer::bind_target() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || !render_target_ || !back_buffer_) return;
    // The viewport covers the whole back buffer, bars included, not just the picture's rectangle.
    device_->bind_render_target(back_buffer_.get(), 0, 0, static_cast<std::int32_t>(output_width_),
                                static_cast<std::int32_t>(output_height_));
}

bool D3d11Renderer::wait_for_slot(std::uint32_t milliseconds) {
    std::shared_ptr<gpu::FrameLatencySlot> slot;
    {
        // Held only to copy the pointer. The wait itself runs without a lock, so it does not hold
        // up drawing, and the copy keeps the slot alive if release_all drops it meanwhile.
        std::lock_guard<std::mutex> lock(slot_mutex_);
        slot = slot_;
    }
    if (!initialized_ || !slot) return false;
    return slot->wait(milliseconds);
}

void D3d11Renderer::present() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || !swap_chain_) return;
    // Interval 0 does not wait for the vertical blank; pacing comes from wait_for_slot.
    gpu::Result hr = swap_chain_->present(0, tearing_);
    if (hr == gpu::Result::device_removed || hr == gpu::Result::device_reset) {
        spdlog::error("D3d11Renderer: device lost during Present (0x{:08x})", hex(hr));
        // From here on the drawing calls return at their first check, and so does shutdown; the
        // destructor then frees what is left.
        initialized_ = false;
        return;
    }
    frames_presented_ += 1;
}

// Only stores the mode. The picture and layout() change with the next draw.
void D3d11Renderer::set_scale_mode(std::uint8_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode == scale_mode_) return;
    scale_mode_ = mode;
    spdlog::info("D3d11Renderer: scale mode -> {}", scale_mode_name(mode));
}

std::uint8_t D3d11Renderer::scale_mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scale_mode_;
}

// Returns false and leaves out untouched if a size is below 1. After a resize or mode change it
// still gives the old layout until something is drawn.
bool D3d11Renderer::layout(RenderLayout& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const RenderLayout& l = last_layout_;
    if (l.output_width < 1 || l.output_height < 1 || l.stream_width < 1 || l.stream_height < 1 || l.src_w < 1 ||
        l.src_h < 1 || l.dst_w < 1 || l.dst_h < 1)
        return false;
    out = l;
    return true;
}

void D3d11Renderer::resize(std::uint32_t width, std::uint32_t height) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || (width == output_width_ && height == output_height_)) return;
    spdlog::info("D3d11Renderer: resizing {}x{} → {}x{}", output_width_, output_height_, width, height);
    render_target_ = false;
    // DXGI refuses to resize while references to the back buffer remain, so the view and the
    // buffer are dropped first, and the flush lets the device finish releasing them.
    output_view_.reset();
    back_buffer_.reset();
    snapshot_.reset();
    has_snapshot_ = false;
    device_->flush();
    gpu::Result hr = swap_chain_->resize_buffers(width, height);
    if (gpu::failed(hr)) {
        spdlog::error("D3d11Renderer: ResizeBuffers failed (0x{:08x})", hex(hr));
        return;
    }
    if (waitable_) swap_chain_->set_maximum_frame_latency(1);
    // Taken over only once the buffers have the new size, because draw and bind_target treat these
    // as the back buffer's size.
    output_width_ = width;
    output_height_ = height;
    create_render_target();
    release_video_processor();
    // Made again for the pictures' size once one was drawn, so the next
    // picture does not make it a second time.
    if (vp_input_width_ != 0 && vp_input_height_ != 0 && last_layout_.stream_width > 0) {
        // The recorded input size alone does not prove that a picture was drawn, since initialize
        // sets it to the window's size; the stream width stored by draw does. With 1920x1080
        // pictures in a window resized to 1600x900, the processor is made for 1920x1080.
        create_video_processor(vp_input_width_, vp_input_height_);
    } else {
        create_video_processor(width, height);
    }
}

// Needs mutex_ held and the snapshot already dropped by the caller. Objects go in reverse order of
// dependence: views and buffer, then the context's bindings, the swap chain, the slot and last the
// device.
void D3d11Renderer::release_all() {
    release_video_processor();
    render_target_ = false;
    back_buffer_.reset();
    if (device_) device_->clear_state();
    swap_chain_.reset();
    {
        std::lock_guard<std::mutex> slot_lock(slot_mutex_);
        slot_.reset();
        waitable_ = false;
    }
    device_ptr_ = nullptr;
    device_.reset();
}

// May be called more than once: after the first time initialized_ is false and it returns at once.
void D3d11Renderer::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return;
    // The held picture belongs to the decoder's pool and keeps the device
    // alive: it goes with the device, before the window does.
    snapshot_.reset();
    has_snapshot_ = false;
    release_all();
    initialized_ = false;
    spdlog::info("D3d11Renderer: shutdown ({} frames presented)", frames_presented_);
}

}  // namespace tw
