#pragma once
// The engine's heap settings, made once at the start of the process before any
// other thread runs.

namespace tw {

// Keeps the resident set of a session steady: a bounded number of allocator
// arenas, and big blocks always mapped apart and given back when freed.
void settle_process_memory();

}  // namespace tw
