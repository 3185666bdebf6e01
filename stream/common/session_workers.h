#pragma once
// Session workers that may outlive their session (a TURN worker inside a
// blocking call, the late-candidate reader, the control relay's threads): the
// exit path waits until all of them are gone.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace tw {

// Workers that count themselves: +1 when they start, -1 when their handle goes.
extern std::atomic<int> live_session_workers;

// Components whose threads are counted elsewhere register a function that
// returns how many of them are still alive.
struct SessionWorkerCounters {
    std::mutex mutex;
    std::vector<std::function<int()>> counters;
};

// Created on first use and never destroyed (detached threads may still read it).
SessionWorkerCounters& session_worker_counters();

void add_session_worker_counter(std::function<int()> counter);

}  // namespace tw
