/*
 * Runs posted tasks one at a time, in order, on a thread each WorkQueue starts. post and the
 * destructor change the shared State under its mutex and signal; run keeps its own reference to
 * that State and loops until stopping is set and no task remains.
 */
#include "platform/mf/work_queue.h"

namespace tw::mf {

WorkQueue::WorkQueue() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { run(state); });
    thread_id_ = thread_.get_id();
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    if (on_queue_thread()) {
        thread_.detach();  // the thread finishes the queue on its own state
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

void WorkQueue::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->cv.notify_one();
}

void WorkQueue::run(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->cv.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
        if (state->tasks.empty()) return;  // stopping and nothing left
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        // Unlocked so that a task can post to this same queue.
        lock.unlock();
        task();
        task = nullptr;  // captured references go before the lock is taken again
        lock.lock();
    }
}

std::shared_ptr<WorkQueue> default_work_queue() {
    static std::mutex mutex;
    // Being weak, it lets the last holder end the queue; the next call then starts a new one.
    static std::weak_ptr<WorkQueue> current;
    std::lock_guard<std::mutex> lock(mutex);
    auto queue = current.lock();
    if (!queue) {
        queue = std::make_shared<WorkQueue>();
        current = queue;
    }
    return queue;
}

}  // namespace tw::mf
