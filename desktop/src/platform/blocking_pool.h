#pragma once
// The asynchronous run-time's pool for blocking work: the pool grows a thread
// when all are busy, up to its bound, and idle threads end after a while. A job
// waits for a free worker only when the bound is reached (or the system gives
// no more threads); with no worker at all it is dropped (freed unrun).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tw::shell {

class BlockingPool {
public:
    // Far above what the page's commands need at once; a page that floods the
    // shell with calls gets them run in turn instead of a thread each.
    static constexpr std::size_t kDefaultMaxThreads = 64;

    explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads) : max_threads_(max_threads ? max_threads : 1) {}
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
    const std::size_t max_threads_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tw::shell
