/*
 * Sends link statistics through a real sender to a simulated agent that holds the same key, so the
 * expected values are what the agent reads after scaling and rounding, not the sample's own
 * fields.
 */
#include "session/input_link_stats.h"

#include <gtest/gtest.h>

#include <limits>

#include "sim/agent/input_receiver.h"

namespace tw {
namespace {

TEST(InputLinkStats, TheAgentReceivesTheStatisticsReportsFigures) {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x5C);
    asio::io_context io;
    InputSender sender(io);
    ASSERT_TRUE(sender.connect("127.0.0.1", 9));
    sender.set_key(key.data(), key.size());
    std::vector<std::vector<std::uint8_t>> sent;
    // Keeps a copy of each datagram for the receiver below and reports it as sent.
    sender.set_mux_path([&](const std::uint8_t* p, std::size_t n) {
        sent.emplace_back(p, p + n);
        return true;
    });

    ClientStats stats;
    stats.rtt_ms = 80.0f;  // the control round trip is not what the agent gets
    stats.packet_loss_pct = 3.5f;
    stats.decoded_fps = 59.7f;
    stats.jitter_ms = 2.25f;
    sender.send_stats(make_link_stats_sample(stats, 17.6, 12, true));
    sender.send_stats(make_link_stats_sample(stats, std::numeric_limits<double>::infinity(), 1ull << 40, false));
    sender.send_stats(make_link_stats_sample(stats, -4.0, 0, false));

    sim::InputReceiver agent(key);
    for (const auto& d : sent) ASSERT_TRUE(agent.accept(d.data(), d.size()));
    const auto got = agent.events();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, 8);
    // Loss travels in hundredths, so 3.5 becomes 350. Frame rate and jitter travel in tenths: 59.7
    // becomes 597, and 2.25 becomes 22.5, rounded to 23. The round trip is in whole milliseconds:
    // 17.6 becomes 18.
    EXPECT_EQ(got[0].loss_x100, 350);
    EXPECT_EQ(got[0].rtt_ms, 18);
    EXPECT_EQ(got[0].fps_x10, 597);
    EXPECT_EQ(got[0].jitter_x10, 23);
    EXPECT_EQ(got[0].frames_given_up, 12u);
    EXPECT_EQ(got[0].awaiting_keyframe, 1u);
    EXPECT_EQ(got[1].rtt_ms, 0) << "a round trip that is not finite is sent as 0";
    EXPECT_EQ(got[1].frames_given_up, 0xFFFFFFFFu);
    EXPECT_EQ(got[1].awaiting_keyframe, 0u);
    EXPECT_EQ(got[2].rtt_ms, 0);
}

}  // namespace
}  // namespace tw
