#pragma once
// The interface through which the session drives its renderer.
#include <cstdint>
#include <string>

#include "media/render_layout.h"

struct SDL_Window;

namespace tw::gpu {
class Device;
class Texture;
}  // namespace tw::gpu

namespace tw {

class IRenderer {
public:
    virtual ~IRenderer() = default;
    virtual bool initialize(SDL_Window* window, std::uint32_t width, std::uint32_t height) = 0;
    // Once, on the thread that presents, before the first picture can come:
    // shows a black picture through the whole draw and present path, so that
    // the first real picture finds that path's one-time set-up done. Not
    // counted as a presented picture.
    virtual void prepare_first_picture() {}
    // Draws an NV12 picture into the back buffer; the microseconds spent.
    virtual float render(gpu::Texture* texture, std::int32_t stream_width, std::int32_t stream_height) = 0;
    virtual void clear() = 0;
    virtual bool redraw_snapshot() = 0;
    virtual void bind_target() = 0;
    virtual bool wait_for_slot(std::uint32_t milliseconds) = 0;
    virtual void present() = 0;
    virtual void set_scale_mode(std::uint8_t mode) = 0;
    virtual std::uint8_t scale_mode() const = 0;
    virtual bool layout(RenderLayout& out) const = 0;
    virtual void resize(std::uint32_t width, std::uint32_t height) = 0;
    virtual void shutdown() = 0;
    virtual gpu::Device* device() const = 0;
    virtual std::string name() const = 0;
};

}  // namespace tw
