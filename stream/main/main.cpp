/*
 * Marks SDL's main as ready, then returns SDL_main's exit code.
 */
#include <SDL.h>

int main(int argc, char* argv[]) {
    SDL_SetMainReady();
    return SDL_main(argc, argv);
}
