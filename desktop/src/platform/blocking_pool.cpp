#include "platform/blocking_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace tw::shell {
namespace {
// An idle worker waits this long for a job before it ends.
constexpr auto kIdleKeepAlive = std::chrono::seconds(10);
}  // namespace

BlockingPool::~BlockingPool() {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::spawn(std::function<void()> job) {
    std::function<void()> refused;  // freed outside the lock: its captures may answer a caller
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(std::move(job));
        if (idle_ >= queue_.size()) {
            cv_.notify_one();
            return;
        }
        // At the bound, the job waits for the first worker that is free.
        if (threads_ >= max_threads_) return;
        // Every worker is busy: one more thread, so a job does not wait behind a long one.
        ++threads_;
        try {
            std::thread(&BlockingPool::worker, this).detach();
            return;
        } catch (const std::system_error&) {
            --threads_;
        }
        // No thread to be had: a busy worker takes the job when it is free; with
        // none at all the job is dropped rather than left queued for ever.
        if (threads_ > 0) {
            cv_.notify_all();
            return;
        }
        refused = std::move(queue_.back());
        queue_.pop_back();
    }
}

std::size_t BlockingPool::threads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
}

void BlockingPool::worker() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            const bool woke = cv_.wait_for(lock, kIdleKeepAlive, [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
            continue;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
    --threads_;
    done_cv_.notify_all();
}

}  // namespace tw::shell
