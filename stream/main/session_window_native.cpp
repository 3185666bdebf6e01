// Kept apart: SDL's window-manager header pulls in X11's, whose macros clash with our names.
#include <SDL.h>
#include <SDL_syswm.h>

namespace tw {

bool native_window_handle_known(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    return SDL_GetWindowWMInfo(window, &info) == SDL_TRUE;
}

}  // namespace tw
