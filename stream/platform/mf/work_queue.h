#pragma once
// The work queue on whose thread event callbacks run: one thread, tasks in order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tw::mf {

class WorkQueue {
public:
    WorkQueue();
    ~WorkQueue();  // runs what is queued, then ends the thread
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void post(std::function<void()> task);
    bool on_queue_thread() const { return std::this_thread::get_id() == thread_id_; }

private:
    // Shared with the thread, which may outlive this object when the last
    // reference is dropped inside one of the queue's own tasks.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::thread::id thread_id_;
};

// The process's shared work queue; it lives while anyone holds it.
std::shared_ptr<WorkQueue> default_work_queue();

}  // namespace tw::mf
