/*
 * Occupies the device's run() with a task that sleeps until release() sets a flag. The call is
 * made on a helper thread, and the constructor returns only once the task has started, so work
 * submitted afterwards meets a busy thread.
 */
#pragma once
// Test helper: keeps a GPU device's render thread busy, as a long draw and
// present would, until released.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/gpu/device.h"

namespace tw::gpu::test {

class RenderThreadHold {
public:
    explicit RenderThreadHold(Device& device) {
        thread_ = std::thread([&device, this] {
            device.run([this] {
                std::unique_lock<std::mutex> lock(mutex_);
                running_ = true;
                cv_.notify_all();
                cv_.wait(lock, [this] { return released_; });
            });
        });
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return running_; });
    }
    ~RenderThreadHold() { release(); }
    // The lock ends before the join, since the task needs the mutex to wake. A second call finds
    // nothing to join.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool running_ = false;
    bool released_ = false;
    std::thread thread_;
};

}  // namespace tw::gpu::test
