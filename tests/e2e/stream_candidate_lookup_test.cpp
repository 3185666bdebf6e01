// The real engine in its session mode against the service simulator: the
// agent candidate lookups it makes before the session window opens, and the
// candidate it logs.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "sim/service/service_sim.h"

namespace tw::e2e {
namespace {

using sim::Answer;

const std::string kEngine = TW_ENGINE_PATH;

// Each test gets its own simulator and temporary folder, so request counts and the log start
// empty. A test sets the simulator's answer first, then calls run_stream(), then checks the
// recorded requests and the log.
class StreamCandidateLookup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim_.start()); }

    // Blocks until the engine ends or 30 seconds pass, so what a test reads afterwards comes from
    // a finished run.
    ChildResult run_stream() {
        ChildOptions o;
        // The backend address is the simulator's own, which is how the lookups get recorded there.
        o.args = {kEngine, "--stream", "--host", "127.0.0.1", "--session", "sess-e2e", "--backend",
                  "http://" + sim_.host_text()};
        // No display: the session stops at the window, after the lookups this test is about.
        o.env = {{"HOME", dir_.path()},
                 {"XDG_CONFIG_HOME", dir_.path() + "/config"},
                 {"XDG_DATA_HOME", dir_.path() + "/data"},
                 {"XDG_RUNTIME_DIR", dir_.path()},
                 {"PATH", "/usr/bin:/bin"},
                 {"no_proxy", "*"},
                 {"TW_SESSION_TOKEN", "session-token"},
                 {"TW_ACCOUNT_TOKEN", "account-token"}};
        o.cwd = dir_.path();
        return run_child(o, 30000);
    }

    std::string log_file() const { return read_file(dir_.path() + "/launcher.log"); }

    sim::ServiceSim sim_;
    TempDir dir_;
};

// A candidate whose NAT base is 0 is asked for again, five lookups in all, yet its address is
// still the one logged.
TEST_F(StreamCandidateLookup, DirectCandidateWithBasePortZeroGivesFiveLookups) {
    sim_.set_answer(sim::kIceCandidateGet,
                    Answer::json(200, R"({"candidates":[{"ip":"198.51.100.7","port":40000,"kind":"srflx","nat":{"kind":"eim","base":0}}]})"));
    const ChildResult r = run_stream();
    EXPECT_FALSE(r.timed_out);
    const auto lookups = sim_.requests_for(sim::kIceCandidateGet);
    // Stops the test here on a wrong count and prints the engine's output.
    ASSERT_EQ(lookups.size(), 5u) << r.out;
    for (const auto& l : lookups) {
        EXPECT_EQ(l.target, "/api/ice/candidate?session_id=sess-e2e");
        EXPECT_EQ(l.header("Authorization"), "Bearer account-token");
        EXPECT_EQ(l.header("User-Agent"), "TarnwhistleLauncher/1.0");
    }
    EXPECT_NE(log_file().find("--stream: ICE candidate 198.51.100.7:40000"), std::string::npos) << log_file();
    // Both tokens reach the engine through its environment and must not be echoed in its output.
    EXPECT_EQ(r.out.find("session-token"), std::string::npos);
    EXPECT_EQ(r.out.find("account-token"), std::string::npos);
}

TEST_F(StreamCandidateLookup, ProfiledCandidateIsTakenAtOnce) {
    // With base 40010 one lookup is enough; the logged port is the candidate's 40002, not the
    // base.
    sim_.set_answer(sim::kIceCandidateGet,
                    Answer::json(200, R"({"candidates":[{"ip":"198.51.100.9","port":40002,"kind":"direct","nat":{"kind":"pdm-seq","base":40010}}]})"));
    run_stream();
    EXPECT_EQ(sim_.requests_for(sim::kIceCandidateGet).size(), 1u);
    EXPECT_NE(log_file().find("--stream: ICE candidate 198.51.100.9:40002"), std::string::npos) << log_file();
}

TEST_F(StreamCandidateLookup, NoCandidateIsLoggedWithTheServiceReason) {
    // The "detail" text of this 404 body is what the log line shows in parentheses.
    sim_.set_answer(sim::kIceCandidateGet, Answer::json(404, R"({"detail":"Session not found"})"));
    run_stream();
    // A 404 does not cut the lookups short: all five are made before the direct address is used.
    EXPECT_EQ(sim_.requests_for(sim::kIceCandidateGet).size(), 5u);
    EXPECT_NE(log_file().find("--stream: no ICE candidate (Session not found), using the direct address"),
              std::string::npos)
        << log_file();
}

}  // namespace
}  // namespace tw::e2e
