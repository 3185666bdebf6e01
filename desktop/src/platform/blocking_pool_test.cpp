#include "platform/blocking_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

TEST(BlockingPool, AJobNeverWaitsBehindBlockedOnes) {
    // Eight jobs that each wait until all eight are running: they finish only
    // when the pool gave every one a thread.
    constexpr int kJobs = 8;
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, finished = 0, met = 0;
    {
        BlockingPool pool;
        for (int i = 0; i < kJobs; ++i) {
            pool.spawn([&] {
                std::unique_lock<std::mutex> lock(mu);
                ++running;
                cv.notify_all();
                if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return running >= kJobs; })) ++met;
                ++finished;
                cv.notify_all();
            });
        }
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kJobs; }));
    }
    EXPECT_EQ(met, kJobs);
}

TEST(BlockingPool, AtItsBoundJobsWaitForAFreeThread) {
    constexpr int kJobs = 7;
    constexpr std::size_t kBound = 2;
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0, finished = 0;
    bool open = false;
    BlockingPool pool(kBound);
    for (int i = 0; i < kJobs; ++i) {
        pool.spawn([&] {
            std::unique_lock<std::mutex> lock(mu);
            most = std::max(most, ++running);
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
            --running;
            ++finished;
            cv.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == static_cast<int>(kBound); }));
        EXPECT_EQ(pool.threads(), kBound);
        open = true;
        cv.notify_all();
        // The waiting jobs run as threads come free.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kJobs; }));
    }
    EXPECT_EQ(most, static_cast<int>(kBound));
    EXPECT_LE(pool.threads(), kBound);
}

TEST(BlockingPool, IdleWorkersTakeLaterJobsAndQueuedJobsRunBeforeTheEnd) {
    std::atomic<int> done{0};
    {
        BlockingPool pool;
        for (int round = 0; round < 50; ++round) pool.spawn([&] { done.fetch_add(1); });
    }  // the destructor waits for every job
    EXPECT_EQ(done.load(), 50);
}

}  // namespace
}  // namespace tw::shell
