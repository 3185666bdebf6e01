#include "common/engine_language.h"

#include <atomic>

namespace tw {
namespace {
// Read by the render thread's overlay while the main thread may still set it.
std::atomic<int> g_language{kLanguageRussian};
}  // namespace

int engine_language() { return g_language.load(std::memory_order_relaxed); }

void set_engine_language(int language) { g_language.store(language, std::memory_order_relaxed); }

}  // namespace tw
