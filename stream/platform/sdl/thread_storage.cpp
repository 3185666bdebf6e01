/*
 * Frees SDL's per-thread storage on whichever thread runs the destructor.
 */
#include "platform/sdl/thread_storage.h"

#include <SDL.h>

namespace tw {

SdlThreadStorage::~SdlThreadStorage() { SDL_TLSCleanup(); }

}  // namespace tw
