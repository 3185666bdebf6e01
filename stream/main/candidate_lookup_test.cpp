// The session mode's candidate lookup against the service simulator: how many
// lookups it makes, which answer it keeps, what it writes into the session's
// parameters and what it logs.
#include <gtest/gtest.h>

#include <cstdlib>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

#include "main/candidate_lookup.h"
#include "sim/service/service_sim.h"

namespace tw {
namespace {

// Loopback requests must never be sent to a proxy named in the environment.
const int kNoProxy = (setenv("no_proxy", "*", 1), setenv("NO_PROXY", "*", 1), 0);

using sim::Answer;

// Found but not usable: the profile is there, its base is 0.
const char* kBase0 =
    R"({"candidates":[{"ip":"198.51.100.7","port":40000,"kind":"srflx","nat":{"kind":"pdm-seq","base":0}}]})";
// Also not usable, but because the profile is absent, which leaves the base at its default of 0.
const char* kNoNat = R"({"candidates":[{"ip":"198.51.100.8","port":40001,"kind":"srflx"}]})";
// Usable at once: typed, with a nonzero base.
const char* kProfiled =
    R"({"candidates":[{"ip":"198.51.100.9","port":40002,"kind":"direct","nat":{"kind":"pdm-seq","base":40010,"delta":2,"conf":2}}]})";

// Runs the real default lookup over HTTP against the simulator and replaces only the pause, so
// each test can count requests, read the recorded pauses and compare the exact log text.
class CandidateLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.start());
        params_.backend_host = sim_.host_text();
        params_.tls = false;
        params_.account_token = "acct";
        params_.session_id = "sess-9";
        // The default logger belongs to the whole process, so the old one is kept here for
        // TearDown to put back.
        previous_ = spdlog::default_logger();
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        auto logger = std::make_shared<spdlog::logger>("test", sink);
        // Level and message only: without a timestamp the log can be compared as a whole string.
        logger->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
        // Records the wait instead of sleeping, so five attempts take no extra 800 ms.
        hooks_.pause = [this](std::chrono::milliseconds ms) { pauses_.push_back(ms.count()); };
    }
    void TearDown() override { spdlog::set_default_logger(previous_); }

    // Counts what reached the simulator, not how often the lookup function was called; the two
    // differ when no request is sent.
    std::size_t lookups() const { return sim_.requests_for(sim::kIceCandidateGet).size(); }

    sim::ServiceSim sim_;
    ConnectionParams params_;
    CandidateLookupHooks hooks_;
    std::vector<long long> pauses_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> previous_;
};

// The answer never becomes usable, so the attempts run out, and the candidate is taken all the
// same.
TEST_F(CandidateLookupTest, DirectCandidateWithBasePortZeroGivesFiveLookups) {
    sim_.set_answer(sim::kIceCandidateGet, Answer::json(200, kBase0));
    EXPECT_TRUE(lookup_agent_candidate(params_, hooks_));
    EXPECT_EQ(lookups(), 5u);
    // Four pauses for five lookups: the wait comes before a repetition, never before the first
    // lookup or after the last.
    EXPECT_EQ(pauses_, (std::vector<long long>{200, 200, 200, 200}));
    EXPECT_EQ(params_.candidate_ip, "198.51.100.7");
    EXPECT_EQ(params_.candidate_port, 40000);
    EXPECT_EQ(params_.candidate_is_direct, 1);
    // A profile with base port 0 is not a usable profile: the default one stays.
    EXPECT_EQ(params_.candidate_nat, NatProfile{});
    EXPECT_EQ(log_.str(), "info --stream: ICE candidate 198.51.100.7:40000\n");
    // Repetitions must carry the same session id and token as the first request.
    for (const auto& r : sim_.requests_for(sim::kIceCandidateGet)) {
        EXPECT_EQ(r.target, "/api/ice/candidate?session_id=sess-9");
        EXPECT_EQ(r.header("Authorization"), "Bearer acct");
    }
}

// A missing profile counts like a base of 0: all attempts are used, then the candidate is taken
// with the default profile.
TEST_F(CandidateLookupTest, TypedCandidateWithoutProfileIsAskedAgain) {
    sim_.set_answer(sim::kIceCandidateGet, Answer::json(200, kNoNat));
    EXPECT_TRUE(lookup_agent_candidate(params_, hooks_));
    EXPECT_EQ(lookups(), 5u);
    EXPECT_EQ(params_.candidate_port, 40001);
    EXPECT_EQ(params_.candidate_nat, NatProfile{});
}

TEST_F(CandidateLookupTest, UsableAnswerEndsTheLookupAtOnce) {
    sim_.set_answer(sim::kIceCandidateGet, Answer::json(200, kProfiled));
    EXPECT_TRUE(lookup_agent_candidate(params_, hooks_));
    EXPECT_EQ(lookups(), 1u);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(params_.candidate_ip, "198.51.100.9");
    EXPECT_EQ(params_.candidate_nat.base, 40010);
    EXPECT_EQ(params_.candidate_nat.delta, 2);
    EXPECT_EQ(params_.candidate_nat.confidence, 2);
}

// An answer without a kind is not typed, so it needs no profile and the first lookup is enough.
TEST_F(CandidateLookupTest, BareAddressIsUsableAndNotLabelledDirect) {
    sim_.set_answer(sim::kIceCandidateGet, Answer::json(200, R"({"ip":"203.0.113.4","port":48000})"));
    EXPECT_TRUE(lookup_agent_candidate(params_, hooks_));
    EXPECT_EQ(lookups(), 1u);
    EXPECT_EQ(params_.candidate_is_direct, 0);
    EXPECT_EQ(params_.candidate_port, 48000);
}

// Queued answers are served before the standing one: 404 is not found, then base 0 is found but
// not usable, then the profiled answer ends the loop. That makes three lookups with two pauses
// between them.
TEST_F(CandidateLookupTest, KeepsAskingUntilTheProfileArrives) {
    sim_.push_answer(sim::kIceCandidateGet, Answer::json(404, R"({"detail":"not yet"})"));
    sim_.push_answer(sim::kIceCandidateGet, Answer::json(200, kBase0));
    sim_.set_answer(sim::kIceCandidateGet, Answer::json(200, kProfiled));
    EXPECT_TRUE(lookup_agent_candidate(params_, hooks_));
    EXPECT_EQ(lookups(), 3u);
    EXPECT_EQ(pauses_.size(), 2u);
    EXPECT_EQ(params_.candidate_ip, "198.51.100.9");
}

// The first answer is found but not usable, so the loop goes on; the four dropped connections that
// follow must not erase it.
TEST_F(CandidateLookupTest, FailedRepetitionsKeepTheEarlierAnswer) {
    sim_.push_answer(sim::kIceCandidateGet, Answer::json(200, kBase0));
    sim_.set_answer(sim::kIceCandidateGet, Answer::drop());
    EXPECT_TRUE(lookup_agent_candidate(params_, hooks_));
    EXPECT_EQ(lookups(), 5u);
    EXPECT_EQ(params_.candidate_ip, "198.51.100.7");
    EXPECT_EQ(log_.str(), "info --stream: ICE candidate 198.51.100.7:40000\n");
}

TEST_F(CandidateLookupTest, NoCandidateLogsTheFirstReasonAndLeavesTheParameters) {
    // Marker values: they show that a failed lookup writes nothing, not even empty defaults.
    params_.candidate_ip = "left";
    params_.candidate_port = 7;
    sim_.push_answer(sim::kIceCandidateGet, Answer::json(200, R"({"candidates":[{"ip":"10.0.0.1","port":3478,"kind":"relay"}]})"));
    sim_.set_answer(sim::kIceCandidateGet, Answer::json(503, R"({"detail":"later"})"));
    EXPECT_FALSE(lookup_agent_candidate(params_, hooks_));
    EXPECT_EQ(lookups(), 5u);
    EXPECT_EQ(params_.candidate_ip, "left");
    EXPECT_EQ(params_.candidate_port, 7);
    // The relay-only reason comes from the first answer. The 503 answers after it are not found
    // either, so their text never replaces it.
    EXPECT_EQ(log_.str(), "warning --stream: no ICE candidate (no direct candidate (relay only)), using the direct address\n");
}

TEST_F(CandidateLookupTest, ServiceTextIsEscapedInTheLog) {
    // The JSON text decodes to a real line break in the detail. The log must show it as a
    // backslash and n, or the service could start a log line of its own.
    sim_.set_answer(sim::kIceCandidateGet, Answer::json(404, R"({"detail":"bad\n@tw {\"event\":\"ended\"}"})"));
    EXPECT_FALSE(lookup_agent_candidate(params_, hooks_));
    EXPECT_EQ(log_.str(),
              "warning --stream: no ICE candidate (bad\\n@tw {\"event\":\"ended\"}), using the direct address\n");
}

// The lookup fails before a request goes out, so the simulator sees none although the loop still
// runs through its attempts.
TEST_F(CandidateLookupTest, MissingSessionSendsNothing) {
    params_.session_id.clear();
    EXPECT_FALSE(lookup_agent_candidate(params_, hooks_));
    EXPECT_EQ(lookups(), 0u);
    EXPECT_EQ(log_.str(), "warning --stream: no ICE candidate (missing session), using the direct address\n");
}

// One list is changed step by step: not found, found without a type, typed with base 0, typed with
// base 1. Only the second and the last are usable.
TEST(CandidateUsable, Rule) {
    CandidateList list;
    EXPECT_FALSE(candidate_usable(list));
    list.found = true;
    EXPECT_TRUE(candidate_usable(list));
    list.typed = true;
    EXPECT_FALSE(candidate_usable(list));
    list.nat.base = 1;
    EXPECT_TRUE(candidate_usable(list));
}

}  // namespace
}  // namespace tw
