// The frame tap of the engine that the end-to-end tests run, linked in place
// of the product's (which does nothing): one line "FRAME_ID HASH LENGTH KEY"
// per frame handed to the decoder, in the file named by TW_TEST_FRAME_TAP.
// HASH is the 64-bit FNV-1a of the frame's bytes without its trailing zero
// bytes, in 16 hex digits (a rebuilt last packet comes zero-padded); KEY is 1
// for a keyframe, else 0.
#include "session/video_frame_tap.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tw {

namespace {

std::FILE* open_tap() {
    const char* path = std::getenv("TW_TEST_FRAME_TAP");
    return path && *path ? std::fopen(path, "w") : nullptr;
}

}  // namespace

void tap_video_frame(std::uint32_t frame_id, const std::vector<std::uint8_t>& bytes, bool keyframe) {
    static std::mutex mutex;
    static std::FILE* const file = open_tap();
    if (!file) return;
    std::size_t n = bytes.size();
    while (n > 0 && bytes[n - 1] == 0) --n;
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= bytes[i];
        h *= 1099511628211ULL;
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(file, "%u %016llx %zu %d\n", frame_id, static_cast<unsigned long long>(h), bytes.size(),
                 keyframe ? 1 : 0);
    std::fflush(file);
}

}  // namespace tw
