/*
 * Runs the account poller against a simulated service and checks what reaches the shared record
 * and when the thread ends. The tests set the simulator's answers, let the poller make real calls
 * through saas_account_source, and then read the record or the list of requests received. Some
 * tests limit the poller to a single poll, while others let it run and end it by a stop request or
 * by the session ending.
 */
#include "main/account_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/service/service_sim.h"

namespace tw {
namespace {

using sim::Answer;
using Clock = std::chrono::steady_clock;

class AccountPollerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim_.start()); }

    // Sets the answers to both calls of a poll: duration, cost and host come from the session, the
    // balance from the profile. The host goes into the JSON unescaped, so it must not contain
    // quotes or backslashes.
    void answer(int duration, long long cost, const std::string& host, long long balance) {
        sim_.set_answer(sim::kSessionsActive,
                        Answer::json(200, "{\"id\":\"s\",\"status\":\"running\",\"durationSec\":" +
                                              std::to_string(duration) + ",\"costCents\":" + std::to_string(cost) +
                                              ",\"serverHostname\":\"" + host + "\"}"));
        sim_.set_answer(sim::kAuthMe,
                        Answer::json(200, "{\"user\":{\"balanceCents\":" + std::to_string(balance) + "}}"));
    }

    // Runs the poller for one poll (the session stops running after it).
    AccountFigures poll_once(AccountStatus& status) {
        std::atomic<int> turns{0};
        // The first check before the loop body sees 0 and allows a poll. The next, at the start of
        // the pause, sees 1 and refuses, as does the loop's own check after it, so the thread ends
        // without pausing.
        AccountPoller poller(status, saas_account_source(sim_.host_text(), "acct", false),
                             [&] { return turns.fetch_add(1) == 0; });
        poller.start();
        poller.join();
        EXPECT_EQ(poller.polls(), 1u);
        return status.snapshot();
    }

    sim::ServiceSim sim_;
};

TEST_F(AccountPollerTest, FiguresReachTheRecord) {
    AccountStatus status;
    EXPECT_FALSE(status.snapshot().any_ok);
    answer(125, 340, "rig-7", 9900);
    const AccountFigures f = poll_once(status);
    EXPECT_TRUE(f.any_ok);
    EXPECT_EQ(f.duration_sec, 125);
    EXPECT_EQ(f.cost_cents, 340);
    EXPECT_EQ(f.server_hostname, "rig-7");
    EXPECT_EQ(f.balance_cents, 9900);
    const auto active = sim_.requests_for(sim::kSessionsActive);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].header("Authorization"), "Bearer acct");
    EXPECT_EQ(sim_.requests_for(sim::kAuthMe).size(), 1u);
}

TEST_F(AccountPollerTest, FailingCallsKeepThePreviousFigures) {
    AccountStatus status;
    answer(60, 100, "rig-1", 5000);
    poll_once(status);

    // The session call fails: its figures stay, the balance moves on.
    sim_.set_answer(sim::kSessionsActive, Answer::json(500, "{}"));
    sim_.set_answer(sim::kAuthMe, Answer::json(200, "{\"user\":{\"balanceCents\":4800}}"));
    // poll_once makes a new poller each time, so the earlier figures can survive only in status.
    AccountFigures f = poll_once(status);
    EXPECT_TRUE(f.any_ok);
    EXPECT_EQ(f.duration_sec, 60);
    EXPECT_EQ(f.cost_cents, 100);
    EXPECT_EQ(f.server_hostname, "rig-1");
    EXPECT_EQ(f.balance_cents, 4800);

    // Both fail (one with no answer at all): everything stays, any_ok drops.
    sim_.set_answer(sim::kSessionsActive, Answer::drop());
    sim_.set_answer(sim::kAuthMe, Answer::json(401, "{}"));
    f = poll_once(status);
    EXPECT_FALSE(f.any_ok);
    EXPECT_EQ(f.duration_sec, 60);
    EXPECT_EQ(f.balance_cents, 4800);
    EXPECT_EQ(f.server_hostname, "rig-1");
}

TEST_F(AccountPollerTest, PollsEveryTwoSecondsAndStopsPromptly) {
    AccountStatus status;
    answer(1, 1, "h", 1);
    AccountPoller poller(status, saas_account_source(sim_.host_text(), "acct", false), [] { return true; });
    poller.start();
    // The profile is the second call of a poll, so two such requests mean that both session
    // requests were made as well. The second poll follows a pause of about 2 s, well within the 6
    // s limit.
    ASSERT_TRUE(sim_.wait_for_requests(sim::kAuthMe, 2, std::chrono::seconds(6)));
    const auto requests = sim_.requests_for(sim::kSessionsActive);
    ASSERT_GE(requests.size(), 2u);
    const auto t0 = Clock::now();
    poller.request_stop();
    poller.join();
    // The limit is half the full pause, so a stop that waited for a freshly started pause to run
    // out would fail here.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 1000);
    // No poll starts after the stop.
    const std::size_t after = sim_.requests_for(sim::kSessionsActive).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim_.requests_for(sim::kSessionsActive).size(), after);
}

TEST_F(AccountPollerTest, EndsWhenTheSessionStopsRunning) {
    AccountStatus status;
    std::atomic<bool> running{true};
    AccountPoller poller(status, saas_account_source(sim_.host_text(), "acct", false), [&] { return running.load(); });
    poller.start();
    ASSERT_TRUE(sim_.wait_for_requests(sim::kAuthMe, 1, std::chrono::seconds(5)));
    // No stop is requested and nothing wakes the thread; it must notice the change by itself at
    // its next pause step.
    running = false;
    const auto t0 = Clock::now();
    poller.join();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 1000);
}

}  // namespace
}  // namespace tw
