/*
 * Holds the process-wide count of live workers and the mutex-guarded list of functions that report
 * further ones.
 */
#include "common/session_workers.h"

namespace tw {

std::atomic<int> live_session_workers{0};

SessionWorkerCounters& session_worker_counters() {
    // Initialisation of a local static is thread-safe, so concurrent first callers get the same
    // object.
    static auto* registry = new SessionWorkerCounters();
    return *registry;
}

void add_session_worker_counter(std::function<int()> counter) {
    auto& registry = session_worker_counters();
    std::lock_guard lock(registry.mutex);
    registry.counters.push_back(std::move(counter));
}

}  // namespace tw
