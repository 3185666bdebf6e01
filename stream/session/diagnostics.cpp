/*
 * Ends the process after a session: starts an upload of the session's log, waits a bounded time
 * for workers and uploads, then picks how to exit. run_exit_path() calls start_log_upload(), which
 * hands copies to a detached thread and keeps pending_log_uploads raised until that thread is
 * done. It chooses the normal exit, with static destructors, only when it finds no worker and no
 * upload left. leave_process() decides from the uploads alone, without waiting.
 */
#include "session/diagnostics.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/log_text.h"
#include "common/session_workers.h"
#include "common/version.h"
#include "connectivity/saas_api.h"
#include "session/upload_content.h"

namespace tw {

// Number of uploads not yet finished; raised before a thread starts and lowered after its upload
// returns.
std::atomic<std::int32_t> pending_log_uploads{0};

namespace {

using Clock = std::chrono::steady_clock;

// The upload thread's own copies; the exit path may end the process meanwhile.
struct UploadBundle {
    BackendSessionContext backend;
    LogUploadRequest request;
    LogRingSnapshot snapshot;
    std::vector<std::string> header_lines;
};

// ids answers whether a session was seen; order holds the same ids from oldest to newest, so the
// set can be trimmed.
struct UploadedSessions {
    std::mutex mutex;
    std::set<std::string> ids;
    std::deque<std::string> order;
};

UploadedSessions& uploaded_sessions() {
    // Allocated once and never freed, so no static destructor can remove it while a thread still
    // uses it.
    static auto* sessions = new UploadedSessions();
    return *sessions;
}

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Clamped at 0, so an overrun budget becomes no wait and not a negative one.
int remaining_ms(Clock::time_point t0) {
    return static_cast<int>(std::max<long long>(0, kExitTotalWaitMs - ms_since(t0)));
}

// Body of the detached thread. The catch-all matters because an exception leaving a thread ends
// the process, and because the pending count is lowered only after this returns.
void upload_session_log(const UploadBundle& bundle) {
    try {
        LogUploadRequest request = bundle.request;
        const UploadContent built = build_upload_content(bundle.snapshot, bundle.header_lines, request.session_id,
                                                         request.reason, UploadLimits{});
        if (built.content.empty()) return;
        request.level = built.level;
        request.summary = built.summary;
        request.content = built.content;
        request.truncated = built.truncated;
        request.tail_lines = built.tail_lines;
        request.tail_bytes = built.tail_bytes;
        spdlog::info("Diagnostics: uploading session {}: {} line(s), {} byte(s) (level={}) to {}",
                     escape_log_text(request.session_id), request.tail_lines, request.tail_bytes, request.level,
                     escape_log_text(bundle.backend.backend_host));
        const HttpResult result = SaasApi::post_diagnostics_logs(bundle.backend.backend_host,
                                                                 bundle.backend.account_token, request,
                                                                 bundle.backend.tls);
        if (result.ok) {
            spdlog::info("Diagnostics: uploaded session {} (HTTP {}, id={})", escape_log_text(request.session_id),
                         result.http_status, escape_log_text(result.body));
        } else {
            spdlog::warn("Diagnostics: upload of session {} failed (HTTP {}: {})", escape_log_text(request.session_id),
                         result.http_status, escape_log_text(result.error));
        }
    } catch (...) {
        spdlog::warn("Diagnostics: upload thread failed");
    }
}

void flush_standard_streams() {
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

bool remember_uploaded_session(const std::string& session_id) {
    if (session_id.empty()) return false;
    UploadedSessions& s = uploaded_sessions();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.ids.insert(session_id).second) return false;
    s.order.push_back(session_id);
    // Forgets the oldest ids beyond the limit, so memory stays bounded; a forgotten id would be
    // accepted again.
    while (s.order.size() > kRememberedSessions) {
        s.ids.erase(s.order.front());
        s.order.pop_front();
    }
    return true;
}

std::int32_t running_session_workers() {
    std::int32_t sum = live_session_workers.load(std::memory_order_acquire);
    SessionWorkerCounters& registry = session_worker_counters();
    // Counters run with this mutex held, so a counter must not lock it itself.
    std::lock_guard<std::mutex> lock(registry.mutex);
    try {
        for (const auto& counter : registry.counters)
            if (counter) sum += counter();
    } catch (...) {
        // A counter that fails leaves the sum of those before it.
    }
    return sum;
}

// Waits in whole slices of 50 ms: with ms = 120 and an upload that stays pending, three slices
// pass. With 0 it only reads the count.
std::int32_t wait_for_log_uploads(int ms) {
    int done = 0;
    while (done < ms && pending_log_uploads.load(std::memory_order_acquire) > 0) {
        const auto until = Clock::now() + std::chrono::milliseconds(50);
        while (Clock::now() < until) std::this_thread::sleep_until(until);
        done += 50;
    }
    return pending_log_uploads.load(std::memory_order_acquire);
}

void start_log_upload(ExitContext& context) {
    // The exchange lets only the first call per context go on, even when two threads call at once.
    if (context.upload_started.exchange(true, std::memory_order_acq_rel)) return;
    const BackendSessionContext& backend = context.backend;
    if (backend.backend_host.empty() || backend.account_token.empty() || backend.session_id.empty()) {
        spdlog::debug("Diagnostics: no backend session context - nothing to upload");
        return;
    }
    // The id is recorded before the upload runs, so another context for the same session starts no
    // second one.
    if (!remember_uploaded_session(backend.session_id)) {
        spdlog::debug("Diagnostics: session {} is already uploaded", escape_log_text(backend.session_id));
        return;
    }
    // Taken before the thread starts, so the upload's own log lines are not part of it.
    LogRingSnapshot snapshot = log_ring().snapshot();
    if (snapshot.head.empty() && snapshot.tail.empty()) {
        spdlog::debug("Diagnostics: the log ring is empty - nothing to upload");
        return;
    }

    bool raised = false;
    try {
        auto bundle = std::make_shared<UploadBundle>();
        bundle->backend = backend;
        bundle->snapshot = std::move(snapshot);
        bundle->header_lines = {
            std::string("# Tarn Whistle Launcher (Linux) ") + kAppVersionFull,
            "# session " + backend.session_id + " ended: " + context.reason + " (exit " +
                std::to_string(context.exit_code) + ")",
        };
        LogUploadRequest& request = bundle->request;
        request.session_id = backend.session_id;
        // Stands until upload_session_log() replaces it with built.level.
        request.level = "info";
        request.reason = context.reason;
        request.exit_code = context.exit_code;
        request.app_version = backend.app_version;
        request.platform = "linux";

        // Raised before the thread exists, so the thread cannot lower it first and a wait right
        // after this call already sees the upload.
        pending_log_uploads.fetch_add(1, std::memory_order_acq_rel);
        raised = true;
        std::thread([bundle] {
            upload_session_log(*bundle);
            pending_log_uploads.fetch_sub(1, std::memory_order_acq_rel);
        }).detach();
    } catch (const std::exception& e) {
        // Undoes the raise when no thread was started, as exit would otherwise wait for an upload
        // that does not exist.
        if (raised) pending_log_uploads.fetch_sub(1, std::memory_order_acq_rel);
        if (*e.what() != '\0') {
            spdlog::warn("Diagnostics: upload aborted ({}) - the session result stands", e.what());
        } else {
            spdlog::warn("Diagnostics: upload aborted (unknown error) - the session result stands");
        }
    } catch (...) {
        if (raised) pending_log_uploads.fetch_sub(1, std::memory_order_acq_rel);
        spdlog::warn("Diagnostics: upload aborted (unknown error) - the session result stands");
    }
}

ProcessEnd run_exit_path(ExitContext& context, const std::string& reason, int exit_code) {
    // Set before the upload starts, because start_log_upload() copies both into the request.
    context.reason = reason;
    context.exit_code = exit_code;
    start_log_upload(context);

    const Clock::time_point t0 = Clock::now();
    // Workers and uploads share one deadline from t0: time spent on workers is taken off the
    // upload's wait.
    const int worker_budget = std::min(kExitWorkerWaitMs, remaining_ms(t0));
    while (running_session_workers() > 0 && ms_since(t0) < worker_budget)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const std::int32_t workers = running_session_workers();
    if (workers > 0) {
        spdlog::warn("Diagnostics: {} session worker(s) still running at exit - leaving without static destructors",
                     workers);
    }
    if (wait_for_log_uploads(remaining_ms(t0)) > 0) {
        spdlog::warn("Diagnostics: the session log upload did not finish within {} ms - the engine exits anyway",
                     kExitTotalWaitMs);
    }
    // Static destructors could destroy objects a running worker still uses, so the normal exit is
    // ruled out.
    if (workers > 0) return ProcessEnd::AtOnce;
    return wait_for_log_uploads(0) <= 0 ? ProcessEnd::Normal : ProcessEnd::AtOnce;
}

void end_process(ProcessEnd how, int exit_code) {
    if (how == ProcessEnd::Normal) std::exit(exit_code);
    // _Exit() runs no static destructors or atexit handlers and need not flush stdio, so buffered
    // output is written first.
    flush_standard_streams();
    std::_Exit(exit_code);
}

void leave_process(int exit_code) {
    end_process(wait_for_log_uploads(0) <= 0 ? ProcessEnd::Normal : ProcessEnd::AtOnce, exit_code);
}

void exit_engine(ExitContext& context, const std::string& reason, int exit_code) {
    end_process(run_exit_path(context, reason, exit_code), exit_code);
}

}  // namespace tw
