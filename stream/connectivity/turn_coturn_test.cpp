// TurnClient against a TURN server nobody here wrote: Debian's coturn on
// loopback, with credentials of the service's REST form (a shared secret,
// user "<expiry>:<name>", password base64(HMAC-SHA1(secret, user))).
#include <gtest/gtest.h>

#include <ctime>

#include "connectivity/turn_client.h"
#include "testing/turn_test_support.h"
#include "tests/support/coturn.h"
#include "tests/support/need.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tw::test::Coturn;
using tw::test::find_turnserver;
using tw::test::rest_password;

// The steps build on one another (allocation, permission, channel, traffic both ways, refresh), so
// a failed one ends the test through ASSERT.
TEST(TurnCoturn, AllocatePermissionChannelRoundTripAndRefresh) {
    const std::string binary = find_turnserver();
    TW_NEED(!binary.empty(), "turnserver on PATH (coturn, the TURN server these tests speak to)");
    const std::string secret = "tw-test-secret";
    Coturn server;
    ASSERT_TRUE(server.start(binary, secret));
    ASSERT_TRUE(server.wait_ready()) << "coturn did not answer on 127.0.0.2:" << server.port();

    tw::TurnClient::Config config;
    // A stun: URL offers no relay, so the allocation has to come from the turn: entry behind it.
    config.urls = {"stun:127.0.0.2", "turn:127.0.0.2:" + std::to_string(server.port()) + "?transport=udp"};
    config.username = std::to_string(std::time(nullptr) + 3600) + ":player";
    // The password is an HMAC over the whole username, so it is computed only once the expiry and
    // name are final.
    config.password = rest_password(secret, config.username);
    config.ttl_sec = 3600;
    config.timeout_ms = 200;
    tw::TurnClient client;
    std::string error;
    ASSERT_TRUE(client.allocate(config, error)) << error;
    EXPECT_EQ(client.relayed_ip(), "127.0.0.2");
    EXPECT_GT(client.granted_lifetime_sec(), 0u);

    tw::test::UdpPeer peer("127.0.0.3");
    ASSERT_TRUE(client.create_permission(peer.ip(), error)) << error;
    ASSERT_TRUE(client.bind_channel(peer.ip(), peer.port(), error)) << error;
    // The zero byte in the middle would expose code that treats the payload as a C string.
    const Bytes payload = {'p', 'i', 'n', 'g', 0, 1, 2};
    ASSERT_TRUE(client.send(peer.ip(), peer.port(), payload.data(), payload.size()));
    Bytes got;
    std::string from;
    std::uint16_t from_port = 0;
    ASSERT_TRUE(peer.receive(got, 5000, &from, &from_port));
    EXPECT_EQ(got, payload);
    EXPECT_EQ(from, "127.0.0.2");
    // The peer must see the relayed address as the source, not the client's own socket.
    EXPECT_EQ(from_port, client.relayed_port());
    ASSERT_TRUE(peer.send_to(client.relayed_ip(), client.relayed_port(), {'p', 'o', 'n', 'g'}));
    std::string ip;
    std::uint16_t port = 0;
    Bytes back;
    // One receive() waits only about 10 ms, so it is polled; a filled ip marks an arrival, since a
    // payload may be empty.
    ASSERT_TRUE(tw::test::wait_for([&] {
        back = client.receive(ip, port);
        return !ip.empty();
    }));
    EXPECT_EQ(back, (Bytes{'p', 'o', 'n', 'g'}));
    EXPECT_EQ(ip, "127.0.0.3");
    EXPECT_EQ(port, peer.port());
    ASSERT_TRUE(client.refresh(error)) << error;
    EXPECT_GT(client.granted_lifetime_sec(), 0u);

    // A wrong secret is refused after the challenge.
    tw::TurnClient other;
    // The username keeps its valid expiry, so only the HMAC key can cause the refusal.
    config.password = rest_password("another secret", config.username);
    EXPECT_FALSE(other.allocate(config, error));
    EXPECT_NE(error.find("error 401"), std::string::npos) << error;
}

}  // namespace
