#pragma once
// The engine's one way out once a session window existed: start the session
// log upload, wait a bounded time for the session's background workers and
// for the upload, and end the process with the session's exit code. A failed
// or slow upload never changes the exit code.
#include <atomic>
#include <cstdint>
#include <string>

#include "common/log_upload_request.h"
#include "session/log_ring.h"

namespace tw {

// What the engine needs to reach the service for this session.
struct BackendSessionContext {
    std::string backend_host;
    bool tls = true;
    std::string account_token;
    std::string session_id;
    std::string app_version;
};

// One per process, filled by the entry before the session starts.
struct ExitContext {
    BackendSessionContext backend;   // empty in the direct mode
    std::string reason = "unknown";
    std::int32_t exit_code = 0;
    std::atomic<bool> upload_started{false};
};

// Uploads started and not yet finished.
extern std::atomic<std::int32_t> pending_log_uploads;

inline constexpr int kExitWorkerWaitMs = 3000;  // longest wait for the session's workers
inline constexpr int kExitTotalWaitMs = 4000;   // longest wait before the process ends
inline constexpr std::size_t kRememberedSessions = 256;

// Ends the process: upload, bounded waits, then the normal exit, or at once
// (no static destructors) while workers or the upload still run.
[[noreturn]] void exit_engine(ExitContext& context, const std::string& reason, int exit_code);

enum class ProcessEnd {
    Normal,  // exit handlers and static destructors run
    AtOnce,  // streams flushed, nothing else runs
};

// Everything exit_engine does before the process ends; says how it must end.
ProcessEnd run_exit_path(ExitContext& context, const std::string& reason, int exit_code);
[[noreturn]] void end_process(ProcessEnd how, int exit_code);

// The normal exit when no upload is pending, else at once.
[[noreturn]] void leave_process(int exit_code);

// Starts at most one upload per process (and per session id) on a detached thread.
void start_log_upload(ExitContext& context);

// True when the id was not yet remembered (and remembers it; at most 256 are kept).
bool remember_uploaded_session(const std::string& session_id);

// Workers counted in live_session_workers plus those of the registered counters.
std::int32_t running_session_workers();

// Waits while uploads are pending, at most `ms` in 50 ms steps; gives the pending count.
std::int32_t wait_for_log_uploads(int ms);

}  // namespace tw
