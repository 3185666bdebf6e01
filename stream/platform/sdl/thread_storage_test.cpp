// A thread of ours that calls SDL leaves none of SDL's storage behind when it
// ends. SDL's allocations are counted through its own memory functions, which
// it takes for a thread's table of thread-local values.
#include "platform/sdl/thread_storage.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace tw {
namespace {

std::atomic<long> g_sdl_blocks{0};  // blocks SDL took through its memory functions and still holds

void* SDLCALL counted_malloc(std::size_t size) {
    void* p = std::malloc(size);
    if (p != nullptr) g_sdl_blocks.fetch_add(1);
    return p;
}
void* SDLCALL counted_calloc(std::size_t count, std::size_t size) {
    void* p = std::calloc(count, size);
    if (p != nullptr) g_sdl_blocks.fetch_add(1);
    return p;
}
void* SDLCALL counted_realloc(void* old, std::size_t size) {
    void* p = std::realloc(old, size);
    if (old == nullptr && p != nullptr) g_sdl_blocks.fetch_add(1);
    return p;
}
void SDLCALL counted_free(void* p) {
    if (p != nullptr) g_sdl_blocks.fetch_sub(1);
    std::free(p);
}

// Before SDL allocates anything in this program.
const bool g_counting = SDL_SetMemoryFunctions(counted_malloc, counted_calloc, counted_realloc, counted_free) == 0;

TEST(SdlThreadStorage, AThreadOfOursLeavesNoneOfSdlsStorageBehind) {
    ASSERT_TRUE(g_counting) << SDL_GetError();
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"an error set", [] { SDL_SetError("no such device: %d", 7); }},
        {"an error read", [] { (void)SDL_GetError(); }},
        {"a thread-local value", [] { SDL_TLSSet(SDL_TLSCreate(), &g_sdl_blocks, nullptr); }},
    };
    for (const auto& c : cases) {
        const long before = g_sdl_blocks.load();
        long during = before;
        std::thread([&] {
            SdlThreadStorage storage;
            c.call();
            during = g_sdl_blocks.load();
        }).join();
        EXPECT_GT(during, before) << c.name << ": SDL made no storage for the thread";
        EXPECT_EQ(g_sdl_blocks.load(), before) << c.name << ": SDL's storage for the thread outlived it";
    }
}

}  // namespace
}  // namespace tw
