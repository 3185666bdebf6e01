#pragma once
// The managed engine state of the shell: the running stream engine (at most
// one), shared with the exit watchers of the runs, and the codec lists learned
// from probes, by decoder choice, with the probes in progress. Each behind its
// own lock; no code path holds two of them.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/guarded.h"
#include "platform/child_process.h"

namespace tw::shell {

// The end of one run's output reader, which the exit report waits for (a
// little), so the page gets the engine's last lines before its exit.
struct RunOutput {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

struct RunningEngine {
    ChildProcess process;
    // Set when `stop_stream` ended it: its death by SIGKILL is then reported as
    // exit code 1, the code of a terminated engine.
    bool stopped = false;
    std::shared_ptr<RunOutput> output;
};

using ChildCell = Guarded<std::optional<RunningEngine>>;

struct ProbeRun;  // a codec probe in progress (codec_probe.cpp)

struct Engine {
    // Shared with every exit watcher started for a run, until it ends.
    std::shared_ptr<ChildCell> child = std::make_shared<ChildCell>();
    Guarded<std::map<std::string, std::vector<std::string>>> codec_cache;
    // The probes running now, by decoder choice; calls that overlap one share it.
    Guarded<std::map<std::string, std::shared_ptr<ProbeRun>>> probe_runs;
};

}  // namespace tw::shell
