// The TURN data path against our TURN server with a UDP peer on 127.0.0.3:
// permissions, channels, ChannelData and Send/Data indications both ways,
// wire sizes, the Send-indication fallback and the receive queue.
#include <gtest/gtest.h>

#include "connectivity/stun_codec.h"
#include "connectivity/turn_client.h"
#include "sim/stun/turn_sim.h"
#include "testing/turn_test_support.h"

namespace {

using tw::sim::TurnDirection;
using tw::sim::TurnFaultKind;
using tw::test::TurnLogCapture;
using tw::test::UdpPeer;
using Bytes = std::vector<std::uint8_t>;


class TurnDataPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.start());
        allocate(true);
    }
    void allocate(bool channels) {
        tw::TurnClient::Config c;
        c.host = sim.address();
        c.port = sim.port();
        c.username = "player";
        c.password = "secret";
        c.timeout_ms = 50;
        c.channel_binding = channels;
        std::string error;
        ASSERT_TRUE(client.allocate(c, error)) << error;
    }
    // The client's datagrams that reached the server and were not STUN.
    std::vector<Bytes> channel_data_sent() const {
        std::vector<Bytes> out;
        for (const auto& r : sim.records())
            if (r.direction == TurnDirection::FromClient && !r.stun) out.push_back(r.bytes);
        return out;
    }
    std::size_t send_indications() const {
        std::size_t n = 0;
        for (const auto& r : sim.records())
            n += r.direction == TurnDirection::FromClient && r.stun && r.method == 6 && r.message_class == 1;
        return n;
    }
    // Waits for the next relayed datagram through the client.
    Bytes receive_through_client(std::string& ip, std::uint16_t& port) {
        Bytes got;
        tw::test::wait_for([&] {
            got = client.receive(ip, port);
            return !ip.empty();
        });
        return got;
    }

    TurnLogCapture log;
    tw::sim::TurnSim sim;
    tw::TurnClient client;
    UdpPeer peer;
};

TEST_F(TurnDataPathTest, ChannelRoundTripWithOnePermissionAndOneBind) {
    const Bytes payload = {1, 2, 3, 4, 5};
    ASSERT_TRUE(client.send(peer.ip(), peer.port(), payload.data(), payload.size()));
    EXPECT_EQ(sim.request_count(tw::kStunMethodCreatePermission), 1u);  // the nonce is known since the allocation
    EXPECT_EQ(sim.request_count(tw::kStunMethodChannelBind), 1u);
    Bytes got;
    std::string from;
    ASSERT_TRUE(peer.receive(got, 5000, &from));
    EXPECT_EQ(got, payload);
    EXPECT_EQ(from, "127.0.0.2");
    // 5 bytes go as 12: header, payload and three zero bytes.
    auto frames = channel_data_sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 12u);
    EXPECT_EQ(frames[0][2], 0);
    EXPECT_EQ(frames[0][3], 5);
    EXPECT_EQ(Bytes(frames[0].begin() + 9, frames[0].end()), Bytes(3, 0));
    // A second payload within the lifetimes costs no transaction.
    ASSERT_TRUE(client.send(peer.ip(), peer.port(), payload.data(), payload.size()));
    EXPECT_EQ(sim.request_count(tw::kStunMethodCreatePermission), 1u);
    EXPECT_EQ(sim.request_count(tw::kStunMethodChannelBind), 1u);
    ASSERT_TRUE(peer.receive(got));
    // The peer answers through the channel.
    ASSERT_TRUE(peer.send_to(client.relayed_ip(), client.relayed_port(), {9, 8, 7}));
    std::string ip;
    std::uint16_t port = 0;
    EXPECT_EQ(receive_through_client(ip, port), (Bytes{9, 8, 7}));
    EXPECT_EQ(ip, "127.0.0.3");
    EXPECT_EQ(port, peer.port());
    // An empty payload is a 4-byte ChannelData.
    ASSERT_TRUE(client.send(peer.ip(), peer.port(), nullptr, 0));
    ASSERT_TRUE(tw::test::wait_for([&] { return channel_data_sent().size() == 3u; }));
    frames = channel_data_sent();
    EXPECT_EQ(frames[2].size(), 4u);
}

TEST_F(TurnDataPathTest, SendAndDataIndicationsWithoutChannels) {
    client.close();
    allocate(false);
    sim.clear_records();
    const Bytes payload(33, 0x5A);
    ASSERT_TRUE(client.send(peer.ip(), peer.port(), payload.data(), payload.size()));
    ASSERT_TRUE(client.send(peer.ip(), peer.port(), payload.data(), payload.size()));
    EXPECT_TRUE(tw::test::wait_for([&] { return send_indications() == 2u; }));
    EXPECT_EQ(sim.request_count(tw::kStunMethodChannelBind), 0u);
    EXPECT_EQ(sim.request_count(tw::kStunMethodCreatePermission), 1u);
    Bytes got;
    ASSERT_TRUE(peer.receive(got));
    EXPECT_EQ(got, payload);
    ASSERT_TRUE(peer.send_to(client.relayed_ip(), client.relayed_port(), {4, 4}));
    std::string ip;
    std::uint16_t port = 0;
    EXPECT_EQ(receive_through_client(ip, port), (Bytes{4, 4}));
    EXPECT_EQ(port, peer.port());
    // An empty Data indication still names its peer.
    ASSERT_TRUE(peer.send_to(client.relayed_ip(), client.relayed_port(), {}));
    EXPECT_TRUE(receive_through_client(ip, port).empty());
    EXPECT_EQ(ip, "127.0.0.3");
}

TEST_F(TurnDataPathTest, SizeLimitsAndBadPeers) {
    const Bytes big(65536, 1);
    EXPECT_FALSE(client.send(peer.ip(), peer.port(), big.data(), 65536));
    EXPECT_EQ(TurnLogCapture::count_containing("TURN: payload too large (65536 bytes)"), 1);
    EXPECT_FALSE(client.send("relay.example", 5000, big.data(), 1));
    EXPECT_EQ(TurnLogCapture::count_containing("TURN: send: invalid peer IP 'relay.example'"), 1);
    EXPECT_FALSE(client.send(peer.ip(), peer.port(), nullptr, 3));
    // 65535 bytes: a 65540-byte ChannelData is more than one UDP datagram can hold here, so the
    // client falls back to a Send indication, which cannot carry it either.
    EXPECT_FALSE(client.send(peer.ip(), peer.port(), big.data(), 65535));
    EXPECT_EQ(TurnLogCapture::count_containing("TURN: ChannelData send failed (TURN: send failed: "), 1);
    EXPECT_EQ(TurnLogCapture::count_containing("TURN: cannot encode Send indication (65535 bytes)"), 1);
    // The largest payload one UDP datagram can carry as ChannelData goes through.
    const std::size_t largest = 65500;  // 65504 bytes with the header
    ASSERT_TRUE(client.send(peer.ip(), peer.port(), big.data(), largest));
    Bytes got;
    ASSERT_TRUE(peer.receive(got));
    EXPECT_EQ(got.size(), largest);
    // Before an allocation nothing is sent.
    tw::TurnClient idle;
    EXPECT_FALSE(idle.send(peer.ip(), peer.port(), big.data(), 1));
    EXPECT_EQ(TurnLogCapture::count_containing("TURN: send before allocate()"), 1);
    std::string error;
    EXPECT_FALSE(idle.create_permission("127.0.0.3", error));
    EXPECT_EQ(error, "TURN: allocation is not active");
    EXPECT_FALSE(client.create_permission("not-an-ip", error));
    EXPECT_EQ(error, "TURN: invalid peer IP 'not-an-ip'");
    EXPECT_FALSE(client.bind_channel("::ffff:zz", 1, error));
    EXPECT_EQ(error, "TURN: invalid peer IP '::ffff:zz'");
}

TEST_F(TurnDataPathTest, RefusedChannelBindFallsBackToSendIndicationsWithOneWarning) {
    sim.set_fault(tw::kStunMethodChannelBind, {TurnFaultKind::Error, 403});
    const Bytes payload = {1, 2, 3};
    ASSERT_TRUE(client.send(peer.ip(), peer.port(), payload.data(), payload.size()));
    ASSERT_TRUE(client.send(peer.ip(), peer.port(), payload.data(), payload.size()));
    EXPECT_EQ(sim.request_count(tw::kStunMethodChannelBind), 2u);  // tried again for every payload
    EXPECT_TRUE(tw::test::wait_for([&] { return send_indications() == 2u; }));
    EXPECT_EQ(TurnLogCapture::count_containing("TURN: channel bind failed (TURN: ChannelBind failed: error 403"), 1);
    Bytes got;
    ASSERT_TRUE(peer.receive(got));
    EXPECT_EQ(got, payload);
}

TEST_F(TurnDataPathTest, ChannelReuseAndRebindAfterTheLifetime) {
    auto now = std::chrono::steady_clock::now();
    client.set_clock([&now] { return now; });
    std::string error;
    ASSERT_TRUE(client.bind_channel(peer.ip(), peer.port(), error)) << error;
    ASSERT_TRUE(client.bind_channel(peer.ip(), peer.port(), error)) << error;
    EXPECT_EQ(sim.request_count(tw::kStunMethodChannelBind), 1u);
    const std::uint16_t first = client.channels().begin()->second.number;
    EXPECT_GE(first, 0x4000);
    EXPECT_LE(first, 0x7FFF);
    // The channel installs a permission: a send costs no CreatePermission.
    const std::size_t permissions_before = sim.request_count(tw::kStunMethodCreatePermission);
    const Bytes payload = {1};
    ASSERT_TRUE(client.send(peer.ip(), peer.port(), payload.data(), 1));
    EXPECT_EQ(sim.request_count(tw::kStunMethodCreatePermission), permissions_before);
    // After 480 s the binding is refreshed under its own number: the server still
    // holds it and would refuse the peer under another one.
    now += std::chrono::seconds(481);
    ASSERT_TRUE(client.bind_channel(peer.ip(), peer.port(), error)) << error;
    EXPECT_EQ(sim.request_count(tw::kStunMethodChannelBind), 2u);
    ASSERT_EQ(client.channels().size(), 1u);
    EXPECT_EQ(client.channels().begin()->second.number, first);
    EXPECT_EQ(sim.channels().size(), 1u);
    // The permission lapsed after 240 s: the next send asks for it again.
    now += std::chrono::seconds(241);
    ASSERT_TRUE(client.send(peer.ip(), peer.port(), payload.data(), 1));
    EXPECT_EQ(sim.request_count(tw::kStunMethodCreatePermission), permissions_before + 1);
}

TEST_F(TurnDataPathTest, DataArrivingDuringATransactionIsKeptInOrder) {
    std::string error;
    ASSERT_TRUE(client.bind_channel(peer.ip(), peer.port(), error)) << error;
    sim.set_fault(tw::kStunMethodCreatePermission, {TurnFaultKind::Unsolicited, 0});
    sim.push_fault(tw::kStunMethodCreatePermission, {TurnFaultKind::Stray, 0});
    ASSERT_TRUE(client.create_permission("127.0.0.4", error)) << error;  // strays ignored
    ASSERT_TRUE(client.create_permission("127.0.0.5", error)) << error;  // data queued meanwhile
    std::string ip;
    std::uint16_t port = 0;
    Bytes first = client.receive(ip, port);
    EXPECT_EQ(std::string(first.begin(), first.end()), "unsolicited-1");
    EXPECT_EQ(port, 4242);
    Bytes second = client.receive(ip, port);
    EXPECT_EQ(std::string(second.begin(), second.end()), "unsolicited-2");
    EXPECT_EQ(port, peer.port());
    // With the stop flag set, queued data still comes out, then nothing.
    ASSERT_TRUE(client.create_permission("127.0.0.6", error)) << error;
    client.stop_requested.store(true);
    EXPECT_FALSE(client.receive(ip, port).empty());
    EXPECT_FALSE(client.receive(ip, port).empty());
    EXPECT_TRUE(client.receive(ip, port).empty());
}

TEST_F(TurnDataPathTest, FullReceiveQueueDropsTheOldest) {
    std::string error;
    ASSERT_TRUE(client.bind_channel(peer.ip(), peer.port(), error)) << error;
    constexpr int kSent = 1100;
    for (int i = 0; i < kSent; ++i) {
        ASSERT_TRUE(peer.send_to(client.relayed_ip(), client.relayed_port(),
                                 {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
    }
    ASSERT_TRUE(tw::test::wait_for([&] {
        std::size_t n = 0;
        for (const auto& r : sim.records()) n += r.direction == TurnDirection::ToClient && !r.stun;
        return n >= kSent;
    }));
    // The transaction reads everything queued on the socket before its answer.
    ASSERT_TRUE(client.create_permission("127.0.0.7", error)) << error;
    EXPECT_EQ(client.queued(), tw::TurnClient::kReceiveQueueLimit);
    EXPECT_EQ(client.dropped_count(), static_cast<std::uint64_t>(kSent - 1024));
    EXPECT_EQ(TurnLogCapture::count_containing("TURN: receive queue full, dropped 1 datagram(s)"), 1);
    std::string ip;
    std::uint16_t port = 0;
    const Bytes oldest = client.receive(ip, port);
    ASSERT_EQ(oldest.size(), 2u);
    EXPECT_EQ(oldest[0] << 8 | oldest[1], kSent - 1024);
}

}  // namespace
