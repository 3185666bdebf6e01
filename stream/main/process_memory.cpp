#include "main/process_memory.h"

#include <malloc.h>

namespace tw {

namespace {
// Two arenas: the main thread's and one that every other thread shares.
constexpr int kArenas = 2;
// Blocks from this size on (frames' bytes at a keyframe, picture planes and
// textures of the software GL driver) are mapped on their own.
constexpr int kMapFrom = 256 * 1024;
}  // namespace

void settle_process_memory() {
    // By default glibc gives each thread that allocates an arena of its own,
    // up to eight per processor: the decode, render, network, audio and GL
    // driver threads each keep the high-water mark of their own heap, which
    // differs from run to run with the order in which they get there.
    mallopt(M_ARENA_MAX, kArenas);
    // By default the threshold for mapping a block apart rises to the size of
    // the biggest mapped block freed so far (up to 32 MB): after the first
    // picture-sized block comes and goes, such blocks are carved from the
    // heaps instead, and what a busy spell queued there is not given back.
    // A fixed threshold also fixes the trim threshold at its default.
    mallopt(M_MMAP_THRESHOLD, kMapFrom);
}

}  // namespace tw
