/*
 * Checks that the counter registry is a single object that several threads can add to, and that
 * the live-worker count is a shared atomic. Both are process-wide and the registry has no removal,
 * so the tests compare with a value taken at their start instead of with fixed totals.
 */
#include "common/session_workers.h"

#include <gtest/gtest.h>

#include <thread>

namespace tw {
namespace {

int sum_counters() {
    auto& registry = session_worker_counters();
    // The counters run with the registry's mutex held, so a counter that registers another one
    // would deadlock.
    std::lock_guard lock(registry.mutex);
    int sum = 0;
    for (const auto& counter : registry.counters) sum += counter();
    return sum;
}

TEST(SessionWorkers, RegistryIsOneObjectAndSumsCounters) {
    EXPECT_EQ(&session_worker_counters(), &session_worker_counters());
    const int before = sum_counters();
    std::atomic<int> alive{3};
    add_session_worker_counter([&alive] { return alive.load(); });
    add_session_worker_counter([] { return 2; });
    EXPECT_EQ(sum_counters(), before + 5);
    alive = 0;
    // Only the first counter follows `alive`: the sum was 3 + 2 above `before`, and now it is 0 +
    // 2.
    EXPECT_EQ(sum_counters(), before + 2);
}

TEST(SessionWorkers, CountersAddedFromManyThreads) {
    std::size_t before;
    {
        // This scope gives the mutex back before the threads start, as each of them needs it to
        // register.
        auto& registry = session_worker_counters();
        std::lock_guard lock(registry.mutex);
        before = registry.counters.size();
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i) add_session_worker_counter([] { return 0; });
        });
    std::thread reader([] {
        for (int i = 0; i < 100; ++i) (void)sum_counters();
    });
    for (auto& th : threads) th.join();
    reader.join();
    auto& registry = session_worker_counters();
    std::lock_guard lock(registry.mutex);
    EXPECT_EQ(registry.counters.size(), before + 400);
}

TEST(SessionWorkers, LiveCountIsSharedAtomic) {
    const int before = live_session_workers.load();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            // The 1000 pairs cancel out and the single add after them leaves +1 per thread, so
            // four threads leave 4.
            for (int i = 0; i < 1000; ++i) {
                live_session_workers.fetch_add(1);
                live_session_workers.fetch_sub(1);
            }
            live_session_workers.fetch_add(1);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(live_session_workers.load(), before + 4);
    // Takes the four back, so the global count is again what it was before the test.
    live_session_workers.fetch_sub(4);
}

}  // namespace
}  // namespace tw
