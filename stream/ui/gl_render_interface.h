#pragma once
// Draws the UI engine's triangles on the GPU device: one shader, the glyph
// atlas as a single-channel texture, straight-alpha blending and a scissor per
// clipped batch, onto whatever render target the device has bound.
#include <cstdint>
#include <memory>

#include "platform/gpu/device.h"
#include "ui/context.h"

namespace tw::ui {

class GlRenderInterface : public RenderInterface {
public:
    explicit GlRenderInterface(std::shared_ptr<gpu::Device> device);
    ~GlRenderInterface() override;
    GlRenderInterface(const GlRenderInterface&) = delete;
    GlRenderInterface& operator=(const GlRenderInterface&) = delete;

    // False when the shader did not build (logged).
    bool ok() const { return program_ != 0; }
    // The size of the target the next frames are drawn on.
    void set_viewport(int width, int height);
    // Drawing happens between these two (render() outside a frame draws nothing).
    void begin_frame();
    void end_frame();
    void render(const DrawList& list, const FontEngine& fonts) override;

private:
    void init_gl();
    std::shared_ptr<gpu::Device> device_;
    unsigned program_ = 0, vao_ = 0, vbo_ = 0, atlas_ = 0;
    int u_viewport_ = -1, u_up_ = -1, u_atlas_size_ = -1, u_atlas_ = -1;
    std::uint64_t atlas_version_ = 0;
    int width_ = 0, height_ = 0;
    bool in_frame_ = false;
};

}  // namespace tw::ui
