#pragma once
// SDL keeps storage of its own for each thread that calls it: the thread's
// table of thread-local values (the current GL context and window, ...) and
// its last error text. SDL frees it for the threads it starts itself; for any
// other thread it is freed only when that thread calls SDL_TLSCleanup()
// before it ends, since SDL's thread-local key has no destructor.
//
// Every thread of ours that calls SDL, directly or through our layers,
// declares one SdlThreadStorage first in its body.
namespace tw {

class SdlThreadStorage {
public:
    SdlThreadStorage() = default;
    // Frees SDL's storage for the calling thread (none is made if it has none).
    ~SdlThreadStorage();
    SdlThreadStorage(const SdlThreadStorage&) = delete;
    SdlThreadStorage& operator=(const SdlThreadStorage&) = delete;
};

}  // namespace tw
