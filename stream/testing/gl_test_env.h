#pragma once
// Test helper: SDL's video and its GL driver are loaded once per test process
// and stay loaded, as they do in the engine for a whole session. Unloading the
// driver between tests would also unload Mesa's rasteriser, which the thread
// sanitizer's suppressions for it cannot follow.
#include <SDL2/SDL.h>

namespace tw::gpu::test {

inline bool keep_gl_loaded() {
    static const bool loaded = [] {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
        return SDL_GL_LoadLibrary(nullptr) == 0;
    }();
    return loaded;
}

}  // namespace tw::gpu::test
