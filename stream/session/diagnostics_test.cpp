/*
 * Drives the exit path against a service simulator and checks three things: what the service
 * received, what was logged, and how long the caller was held. The fixture's tests fill an
 * ExitContext that points at the simulator, call start_log_upload or run_exit_path, then read the
 * recorded requests back. The log ring, the pending count, the worker counts and the remembered
 * session ids belong to the process, so tests share them: ids that must upload differ from test to
 * test, and raised counts are put back. exit_engine does not return, so it runs in death-test
 * child processes.
 */
#include "session/diagnostics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/session_workers.h"
#include "session/log_ring.h"
#include "sim/service/service_sim.h"
#include "testing/log_capture_for_test.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;
using sim::Answer;

// Used both as the request's credential and as text planted in the log, so one test can see it
// sent in the header and absent from the body.
constexpr const char* kAccountToken = "acct-TOKEN-1234567890";

// Every test's worker counter reads this; it stays 0 outside the test that raises it.
std::atomic<int> g_test_workers{0};

// The function-local static runs the registration once per process, however many fixtures are set
// up, so g_test_workers enters the sum of workers once.
void register_test_counter_once() {
    static const bool registered = [] {
        add_session_worker_counter([] { return g_test_workers.load(); });
        return true;
    }();
    (void)registered;
}

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        register_test_counter_once();
        ASSERT_TRUE(sim_.start());
    }
    void TearDown() override {
        g_test_workers = 0;
        // Stopping comes before the wait: an upload left hanging by a test would otherwise hold
        // the wait for its full 5 seconds. An upload still pending afterwards would leak into the
        // next test, which expects a count of 0.
        sim_.stop();
        // Uploads cut short by the stop finish now.
        wait_for_log_uploads(5000);
    }

    // Host, token and session id must all be non-empty for an upload to start. The reason and exit
    // code keep their defaults unless the test sets them.
    void fill(ExitContext& ctx, const std::string& session_id) {
        ctx.backend.backend_host = sim_.host_text();
        ctx.backend.tls = false;
        ctx.backend.account_token = kAccountToken;
        ctx.backend.session_id = session_id;
        ctx.backend.app_version = "0.4.448";
    }

    static long long ms_since(Clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }

    sim::ServiceSim sim_;
};

TEST_F(Diagnostics, UploadsOneRedactedLogWithTheBodyMembers) {
    log_ring().push("[2026-01-01 10:00:00.000] [info] [1] Session: start");
    log_ring().push(std::string("[2026-01-01 10:00:00.001] [warning] [1] SaasApi: Authorization: Bearer ") +
                    kAccountToken);
    // Two more forms a credential takes in a log, a token= pair and a bare dotted token, beside
    // the Bearer header in the line before.
    log_ring().push("[2026-01-01 10:00:00.002] [info] [1] relay token=sessTOKEN987 and eyWuuKaoJkTMEjF1JxO8.eyJzdWIiOiIx.sig");
    sim_.set_answer(sim::kDiagnosticsLogs, Answer::json(201, R"({"id":"log-42"})"));

    test::LogCapture logs;
    ExitContext ctx;
    fill(ctx, "sess-upload-1");
    ctx.reason = "control channel closed";
    ctx.exit_code = 0;
    start_log_upload(ctx);
    // The simulator can record the request before the client has handled the answer, so the
    // pending count is waited for as well before the success message is checked.
    ASSERT_TRUE(sim_.wait_for_requests(sim::kDiagnosticsLogs, 1, std::chrono::seconds(10)));
    EXPECT_EQ(wait_for_log_uploads(5000), 0);

    const auto requests = sim_.requests_for(sim::kDiagnosticsLogs);
    ASSERT_EQ(requests.size(), 1u);
    const sim::LoggedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kAccountToken);
    for (const char* secret : {kAccountToken, "sessTOKEN987", "eyWuuKaoJkTMEjF1JxO8"})
        EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;

    const nlohmann::json body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["source"], "launcher");
    EXPECT_EQ(body["level"], "warning");
    EXPECT_EQ(body["session_id"], "sess-upload-1");
    EXPECT_EQ(body["summary"], "session sess-upload-1 ended: control channel closed");
    EXPECT_EQ(body["app_version"], "0.4.448");
    const std::string content = body["content"];
    // With start position 0, rfind can match only at the very beginning, so a result of 0 means
    // the content opens with these two header lines. Lines that other tests left in the ring may
    // follow them.
    EXPECT_EQ(content.rfind("# Tarn Whistle Launcher (Linux) 0.4.448 (4792e94)\n"
                            "# session sess-upload-1 ended: control channel closed (exit 0)\n",
                            0),
              0u)
        << content;
    EXPECT_NE(content.find("Session: start"), std::string::npos);
    EXPECT_NE(content.find("Authorization: Bearer [REDACTED]"), std::string::npos);
    const nlohmann::json& meta = body["metadata"];
    EXPECT_EQ(meta["reason"], "control channel closed");
    EXPECT_EQ(meta["exit_code"], 0);
    EXPECT_EQ(meta["truncated"], false);
    EXPECT_EQ(meta["tail_bytes"], content.size());
    // The content is expected to end without a newline, so three lines hold two newlines and the
    // count needs one more. The two header lines are included, as they are in tail_bytes.
    EXPECT_EQ(meta["tail_lines"].get<std::size_t>(), std::count(content.begin(), content.end(), '\n') + 1u);
    EXPECT_EQ(meta["platform"], "linux");
    EXPECT_EQ(meta["app_version"], "0.4.448");

    EXPECT_EQ(logs.matching("Diagnostics: uploaded session sess-upload-1 (HTTP 201, id=log-42)").size(), 1u);

    // A second start for this process, and another context of the same session, send nothing.
    start_log_upload(ctx);
    ExitContext again;
    fill(again, "sess-upload-1");
    start_log_upload(again);
    EXPECT_EQ(wait_for_log_uploads(0), 0);
    EXPECT_EQ(sim_.requests_for(sim::kDiagnosticsLogs).size(), 1u);
    // The flag is raised even though the known session id stopped this upload, so it does not
    // prove that a request was sent.
    EXPECT_TRUE(again.upload_started.load());
}

TEST_F(Diagnostics, NoBackendSessionUploadsNothing) {
    log_ring().push("[t] [info] something");
    // One required field is missing per round: the host, then the token, then the session id. The
    // capture is new each time, so the message must appear once per round.
    for (int which = 0; which < 3; ++which) {
        ExitContext ctx;
        fill(ctx, "sess-none-" + std::to_string(which));
        if (which == 0) ctx.backend.backend_host.clear();
        if (which == 1) ctx.backend.account_token.clear();
        if (which == 2) ctx.backend.session_id.clear();
        test::LogCapture logs;
        start_log_upload(ctx);
        EXPECT_EQ(pending_log_uploads.load(), 0);
        EXPECT_EQ(logs.matching("Diagnostics: no backend session context - nothing to upload").size(), 1u);
    }
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(Diagnostics, FailedUploadIsLoggedAndTheCodeStands) {
    log_ring().push("[t] [info] something");
    sim_.set_answer(sim::kDiagnosticsLogs, Answer::json(500, R"({"detail":"disk full"})"));
    test::LogCapture logs;
    ExitContext ctx;
    fill(ctx, "sess-fail");
    // A refused upload is still a finished one: nothing stays pending, so the process may end
    // normally, and the HTTP 500 leaves exit code 3 as it was given.
    EXPECT_EQ(run_exit_path(ctx, "connect failed (refused)", 3), ProcessEnd::Normal);
    EXPECT_EQ(ctx.exit_code, 3);
    EXPECT_EQ(ctx.reason, "connect failed (refused)");
    EXPECT_EQ(sim_.requests_for(sim::kDiagnosticsLogs).size(), 1u);
    EXPECT_EQ(logs.matching("Diagnostics: upload of session sess-fail failed (HTTP 500: disk full)").size(), 1u)
        << (logs.matching("Diagnostics:").empty() ? "" : logs.matching("Diagnostics:").back());
}

TEST_F(Diagnostics, ServiceThatNeverAnswersDelaysTheExitByAtMostFourSeconds) {
    log_ring().push("[t] [info] something");
    sim_.set_answer(sim::kDiagnosticsLogs, Answer::hang());
    test::LogCapture logs;
    ExitContext ctx;
    fill(ctx, "sess-hang");
    const auto t0 = Clock::now();
    EXPECT_EQ(run_exit_path(ctx, "session ended", 0), ProcessEnd::AtOnce);
    const long long took = ms_since(t0);
    // The lower bound sits 100 ms under the 4000 ms limit to allow for timer tolerance, and the
    // upper one leaves room for a slow machine. The upload is still running, hence AtOnce.
    EXPECT_GE(took, 3900);
    EXPECT_LT(took, 5500);
    EXPECT_EQ(ctx.exit_code, 0);
    EXPECT_EQ(
        logs.matching("Diagnostics: the session log upload did not finish within 4000 ms - the engine exits anyway")
            .size(),
        1u);
}

TEST_F(Diagnostics, ExitPathWaitsForWorkersUpToThreeSeconds) {
    test::LogCapture logs;
    ExitContext ctx;  // no backend: nothing to upload
    g_test_workers = 1;
    std::thread ends([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_test_workers = 0;
    });
    auto t0 = Clock::now();
    EXPECT_EQ(run_exit_path(ctx, "session ended", 0), ProcessEnd::Normal);
    // The worker ends after 300 ms. At least 250 ms shows that the exit waited for it, and less
    // than 2500 ms shows that it did not sit out the 3000 ms limit.
    EXPECT_GE(ms_since(t0), 250);
    EXPECT_LT(ms_since(t0), 2500);
    // The thread has to be finished before the count is raised again, or its late store of 0 could
    // wipe out the 2 set below.
    ends.join();
    EXPECT_TRUE(logs.matching("still running at exit").empty());

    // A worker that never ends: about 3 s, then the process must end at once.
    ExitContext stuck;
    g_test_workers = 2;
    // Two workers from the registered counter and one from the live count make the 3 in the
    // expected message.
    live_session_workers.fetch_add(1);
    t0 = Clock::now();
    EXPECT_EQ(run_exit_path(stuck, "session ended", 5), ProcessEnd::AtOnce);
    const long long took = ms_since(t0);
    // TearDown resets only g_test_workers, so the live count is put back here, before the checks.
    live_session_workers.fetch_sub(1);
    EXPECT_GE(took, 2900);
    EXPECT_LT(took, 4500);
    EXPECT_EQ(logs.matching("Diagnostics: 3 session worker(s) still running at exit - leaving without static destructors")
                  .size(),
              1u);
}

TEST_F(Diagnostics, RunningWorkersSumsTheLiveCountAndTheCounters) {
    g_test_workers = 4;
    live_session_workers.fetch_add(2);
    // A non-fatal check, so the subtraction below runs even when the sum is wrong and later tests
    // do not see two extra workers.
    EXPECT_EQ(running_session_workers(), 6);
    live_session_workers.fetch_sub(2);
}

TEST(RememberUploadedSessions, KeepsTheLatest256) {
    EXPECT_FALSE(remember_uploaded_session(""));
    EXPECT_TRUE(remember_uploaded_session("r-0"));
    EXPECT_FALSE(remember_uploaded_session("r-0"));
    for (int i = 1; i <= 256; ++i) EXPECT_TRUE(remember_uploaded_session("r-" + std::to_string(i)));
    // r-0 was the oldest of 257 and is forgotten; r-1 is still known.
    EXPECT_FALSE(remember_uploaded_session("r-1"));
    EXPECT_TRUE(remember_uploaded_session("r-0"));
}

// With nothing pending the wait does not sit out its bound: the call comes
// back before the end of the time it was given, however slow the machine.
TEST(WaitForLogUploads, NothingPendingReturnsAtOnce) {
    constexpr int kBoundMs = 60000;
    const auto bound_ends = Clock::now() + std::chrono::milliseconds(kBoundMs);
    // The async policy forces a thread of its own; a deferred call would report deferred instead
    // of ready. The deadline is taken before the call starts, so a wait that used its whole bound
    // would miss it.
    auto call = std::async(std::launch::async, [] { return wait_for_log_uploads(kBoundMs); });
    ASSERT_EQ(call.wait_until(bound_ends), std::future_status::ready) << "the wait sat out its whole bound";
    EXPECT_EQ(call.get(), 0);
}

TEST(ExitEngine, EndsTheProcessWithTheCode) {
    // The threadsafe style runs the test binary again for the child instead of going on from a
    // fork of a process that may have threads, so the child starts with fresh global state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ExitContext ctx;
            exit_engine(ctx, "SDL init failed", 1);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            ExitContext ctx;
            exit_engine(ctx, "session ended", 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tw
