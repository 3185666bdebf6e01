#pragma once
// The asynchronous run-time's pool for blocking work: a job never waits for a
// free worker; the pool grows a thread when all are busy and idle threads end
// after a while. When the system gives no more threads, a job waits for a busy
// worker, or is dropped (freed unrun) when there is none.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tw::shell {

class BlockingPool {
public:
    BlockingPool() = default;
    ~BlockingPool();  // waits for running jobs; queued ones still run
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void spawn(std::function<void()> job);

    std::size_t threads() const;

private:
    void worker();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tw::shell
