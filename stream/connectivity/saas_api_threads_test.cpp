// The client's calls share nothing: many threads call the one-shot endpoints
// at once, and a writer and a reader each use their own kept connection at the
// same time, as the control relay does.
#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connectivity/kept_connection.h"
#include "connectivity/saas_api.h"
#include "sim/service/service_sim.h"

namespace tw {
namespace {

// Loopback requests must never be sent to a proxy named in the environment.
const int kNoProxy = (setenv("no_proxy", "*", 1), setenv("NO_PROXY", "*", 1), 0);

using sim::Answer;

// Even-numbered threads ask for ICE candidates and odd ones for the profile, so both endpoints are
// in use at once: 6 threads of 8 calls make 48 requests, 24 to each.
TEST(SaasApiThreads, OneShotCallsFromManyThreads) {
    sim::ServiceSim sim;
    sim.set_answer(sim::kIceCandidateGet, Answer::json(200, R"({"ip":"1.2.3.4","port":5000})"));
    sim.set_answer(sim::kAuthMe, Answer::json(200, R"({"balanceCents":42})"));
    ASSERT_TRUE(sim.start());
    constexpr int kThreads = 6;
    constexpr int kCalls = 8;
    // Workers only bump this atomic counter; the expectations run on the main thread once they are
    // done.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // still run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                if (t % 2 == 0) {
                    const CandidateList c = SaasApi::get_ice_candidates(sim.host_text(), "tok", "s" + std::to_string(t), false, 5000);
                    // A call counts only if the canned port came back, so an answer lost or
                    // swapped between threads lowers the total.
                    if (c.found && c.direct_port == 5000) ++good;
                } else {
                    const UserProfile p = SaasApi::get_me(sim.host_text(), "tok", false);
                    if (p.ok && p.balance_cents == 42) ++good;
                }
            }
        });
    }
    // Joining first makes the counts final and keeps the locals captured by reference alive for
    // the workers.
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kCalls);
    EXPECT_EQ(sim.requests().size(), static_cast<std::size_t>(kThreads * kCalls));
    EXPECT_EQ(sim.connection_count(), static_cast<std::size_t>(kThreads * kCalls)) << "one-shot calls share no connection";
}

TEST(SaasApiThreads, WriterAndReaderOnTheirOwnKeptConnections) {
    sim::ServiceSim sim;
    sim.add_route({"test_write", "POST", "/api/test/write", Answer::json(200, ""), nullptr});
    Answer slow_read = Answer::json(200, "bytes");
    // The delay stretches the reads so that they are likely to overlap the writes.
    slow_read.delay_ms = 5;
    sim.add_route({"test_read", "GET", "/api/test/read", slow_read, nullptr});
    ASSERT_TRUE(sim.start());
    constexpr int kEach = 20;
    std::atomic<int> writes{0}, reads{0};
    std::thread writer([&] {
        // Built inside the thread, so one thread alone uses this connection for all its 20
        // requests.
        KeptConnection c(sim.host_text(), false, 4000);
        for (int i = 0; i < kEach; ++i) {
            // Starting from 0 on each pass keeps an earlier 200 from being counted again.
            std::int32_t status = 0;
            std::string error;
            c.request(true, "/api/test/write", "w" + std::to_string(i), "tok", status, error);
            if (status == 200) ++writes;
        }
    });
    std::thread reader([&] {
        KeptConnection c(sim.host_text(), false, 4000);
        for (int i = 0; i < kEach; ++i) {
            std::int32_t status = 0;
            std::string error;
            if (c.request(false, "/api/test/read", "", "tok", status, error) == "bytes") ++reads;
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(writes.load(), kEach);
    EXPECT_EQ(reads.load(), kEach);
    // 40 requests over two connections: a reconnect on either side would raise this number.
    EXPECT_EQ(sim.connection_count(), 2u);
}

}  // namespace
}  // namespace tw
