#pragma once
// The renderer: owns the session's GPU device (shared with the decoder and the
// overlay), a swap chain on the session window with a frame-latency slot, and
// a video processor that converts and scales NV12 pictures into the back
// buffer by the scale mode. Pictures are drawn straight into the window's
// framebuffer; the last drawn picture is held (a reference to the decoder's
// texture) as the snapshot, so the overlay can be redrawn on it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "media/irenderer.h"
#include "platform/gpu/device.h"

namespace tw {

class D3d11Renderer final : public IRenderer {
public:
    D3d11Renderer() = default;
    ~D3d11Renderer() override;
    D3d11Renderer(const D3d11Renderer&) = delete;
    D3d11Renderer& operator=(const D3d11Renderer&) = delete;

    bool initialize(SDL_Window* window, std::uint32_t width, std::uint32_t height) override;
    void prepare_first_picture() override;
    float render(gpu::Texture* texture, std::int32_t stream_width, std::int32_t stream_height) override;
    void clear() override;
    bool redraw_snapshot() override;
    void bind_target() override;
    bool wait_for_slot(std::uint32_t milliseconds) override;
    void present() override;
    void set_scale_mode(std::uint8_t mode) override;
    std::uint8_t scale_mode() const override;
    bool layout(RenderLayout& out) const override;
    void resize(std::uint32_t width, std::uint32_t height) override;
    void shutdown() override;
    gpu::Device* device() const override { return device_ptr_.load(); }
    std::string name() const override { return "D3D11"; }

private:
    bool create_device_and_swapchain(SDL_Window* window);
    bool create_render_target();
    bool create_video_processor(std::uint32_t width, std::uint32_t height);
    void release_video_processor();
    // The one draw step of a picture and of its redraw, by the current layout.
    void draw(gpu::Texture& texture, std::int32_t stream_width, std::int32_t stream_height);
    void release_all();

    mutable std::mutex mutex_;

    std::shared_ptr<gpu::Device> device_;
    std::atomic<gpu::Device*> device_ptr_{nullptr};
    std::unique_ptr<gpu::SwapChain> swap_chain_;
    gpu::TexturePtr back_buffer_;
    bool render_target_ = false;  // the back buffer's render-target view exists
    std::unique_ptr<gpu::VideoProcessor> video_processor_;
    std::unique_ptr<gpu::VideoOutputView> output_view_;

    // The frame-latency slot, read by wait_for_slot without the renderer mutex.
    mutable std::mutex slot_mutex_;
    std::shared_ptr<gpu::FrameLatencySlot> slot_;
    bool waitable_ = false;

    std::uint32_t output_width_ = 0;
    std::uint32_t output_height_ = 0;
    std::uint8_t scale_mode_ = 0;
    RenderLayout last_layout_{};
    std::atomic<bool> initialized_{false};
    bool tearing_ = false;
    std::uint64_t frames_presented_ = 0;
    std::uint32_t vp_input_width_ = 0;
    std::uint32_t vp_input_height_ = 0;

    gpu::TexturePtr snapshot_;  // the last drawn picture
    std::int32_t snapshot_width_ = 0;
    std::int32_t snapshot_height_ = 0;
    bool has_snapshot_ = false;
};

}  // namespace tw
