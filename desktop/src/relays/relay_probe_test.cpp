/*
 * Runs probe_relay against a fake responder on loopback, then checks the two pure helpers,
 * round_trip_ms and is_binding_success_for, on fixed values. The fake is scripted with the replies
 * it gives and a delay, and records the requests it receives, so a test can judge both what the
 * probe returned and what it put on the wire. Each probing test starts its own fake, and no state
 * passes between tests.
 */
#include "relays/relay_probe.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "support/started_responder.h"
#include "support/stun_responder_fake.h"
#include "tests/support/need.h"

namespace tw::shell {
namespace {

using namespace std::chrono_literals;
using testing::StunReply;
using testing::started_responder;
using testing::StunResponderFake;
using testing::StunResponderOptions;


TEST(ProbeRelay, SendsOneAttributeFreeBindingRequestWithAFreshTransactionEachTime) {
    auto fake = started_responder();
    ASSERT_TRUE(fake);
    ASSERT_TRUE(probe_relay("127.0.0.1", fake->port()).has_value());
    ASSERT_TRUE(probe_relay("127.0.0.1", fake->port()).has_value());
    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 2u);  // once per probe: no retransmission
    // A bare 20-byte header: type 0x0001, length 0, then the magic cookie 0x2112A442 in network
    // byte order.
    for (const auto& r : requests) {
        ASSERT_EQ(r.size(), 20u);
        EXPECT_EQ(r[0], 0x00);
        EXPECT_EQ(r[1], 0x01);
        EXPECT_EQ(r[2], 0x00);
        EXPECT_EQ(r[3], 0x00);
        EXPECT_EQ(r[4], 0x21);
        EXPECT_EQ(r[5], 0x12);
        EXPECT_EQ(r[6], 0xA4);
        EXPECT_EQ(r[7], 0x42);
    }
    // Bytes 8 to 19 hold the transaction id, the only part of the request that may differ between
    // probes.
    EXPECT_NE(std::vector<std::uint8_t>(requests[0].begin() + 8, requests[0].end()),
              std::vector<std::uint8_t>(requests[1].begin() + 8, requests[1].end()));
}

// Each row scripts the replies to a single request. Rows with two replies show that an unsuitable
// datagram is skipped and the wait goes on, rather than ending the probe.
TEST(ProbeRelay, WhichRepliesCount) {
    struct Case {
        const char* name;
        std::vector<StunReply> replies;
        std::chrono::milliseconds delay;
        bool answered;
    } cases[] = {
        {"success", {StunReply::Success}, 0ms, true},
        {"silent", {}, 0ms, false},
        {"error response", {StunReply::Error}, 0ms, false},
        {"wrong transaction", {StunReply::WrongTransaction}, 0ms, false},
        {"wrong transaction, then the right one", {StunReply::WrongTransaction, StunReply::Success}, 0ms, true},
        {"shorter than a header", {StunReply::Short}, 0ms, false},
        {"length field too large (not examined)", {StunReply::BadLength}, 0ms, true},
        {"attribute past the end (not examined)", {StunReply::AttributeOverrun}, 0ms, true},
        {"same address, other port", {StunReply::FromOtherPort}, 0ms, true},
        {"other address", {StunReply::FromOtherAddress}, 0ms, false},
        {"other address, then the relay", {StunReply::FromOtherAddress, StunReply::Success}, 0ms, true},
        {"error, then success", {StunReply::Error, StunReply::Success}, 0ms, true},
        {"answer after 500 ms", {StunReply::Success}, 500ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StunResponderOptions options;
        options.replies = c.replies;
        options.delay = c.delay;
        auto fake = started_responder(options);
        ASSERT_TRUE(fake);
        const auto rtt = probe_relay("127.0.0.1", fake->port());
        EXPECT_EQ(rtt.has_value(), c.answered);
        // The upper bound is the probe's own timeout. The 500 ms row lies beyond it and so must
        // yield nothing.
        if (rtt) {
            EXPECT_GE(*rtt, 1u);
            EXPECT_LE(*rtt, 350u);
        }
        // Still one request when the first reply was rejected or none came: the probe keeps
        // listening and does not ask again.
        EXPECT_EQ(fake->requests().size(), 1u);
    }
}

// Only a lower bound is checked, since scheduling can add any amount. Truncation cannot break it:
// 40.7 ms still gives 40.
TEST(ProbeRelay, RoundTripCoversTheRelaysDelay) {
    StunResponderOptions options;
    options.delay = 40ms;
    auto fake = started_responder(options);
    ASSERT_TRUE(fake);
    const auto rtt = probe_relay("127.0.0.1", fake->port());
    ASSERT_TRUE(rtt.has_value());
    EXPECT_GE(*rtt, 40u);
}

TEST(ProbeRelay, BracketedIpv6Address) {
    StunResponderOptions options;
    options.bind_address = "::1";
    // Started by hand rather than through started_responder, because the bind address may be
    // unavailable and the error text is wanted then.
    auto fake = std::make_unique<StunResponderFake>();
    std::string error;
    const bool listening = fake->start(options, error);
    TW_NEED(listening, "IPv6 on loopback (::1): " << error);
    EXPECT_TRUE(probe_relay("[::1]", fake->port()).has_value());
    EXPECT_TRUE(probe_relay("::1", fake->port()).has_value());
}

TEST(ProbeRelay, UnresolvableOrClosedRelayGivesNothing) {
    // Names under .invalid are reserved and never resolve, "[]" is empty once its brackets are
    // stripped, and 300 is too large for an IPv4 octet.
    EXPECT_FALSE(probe_relay("no-such-relay.invalid", 3478).has_value());
    EXPECT_FALSE(probe_relay("[]", 3478).has_value());
    EXPECT_FALSE(probe_relay("300.1.1.1", 3478).has_value());
}

// 999us truncates to 0 and is raised to 1, while 12900us gives 12 and 349999us gives 349, so
// nothing is rounded up.
TEST(RoundTripMs, TruncatedAndAtLeastOne) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        std::uint32_t ms;
    } cases[] = {
        {0ns, 1}, {300us, 1}, {999us, 1}, {1ms, 1}, {1999us, 1}, {2ms, 2}, {12900us, 12}, {349999us, 349},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip_ms(c.elapsed), c.ms) << c.elapsed.count();
    }
}

TEST(IsBindingSuccessFor, HeaderChecks) {
    StunTransactionId t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i + 1);
    // A request already has the right length, cookie and id, so changing its type makes a valid
    // answer. Each check below then spoils one property of it.
    auto good = binding_request(t);
    good[0] = 0x01;  // 0x0101
    EXPECT_TRUE(is_binding_success_for(good.data(), good.size(), t));
    // One byte short of a full header.
    EXPECT_FALSE(is_binding_success_for(good.data(), 19, t));
    auto error = good;
    // Type 0x0111 is the Binding error response.
    error[1] = 0x11;
    EXPECT_FALSE(is_binding_success_for(error.data(), error.size(), t));
    auto no_cookie = good;
    no_cookie[4] = 0;
    EXPECT_FALSE(is_binding_success_for(no_cookie.data(), no_cookie.size(), t));
    auto other = good;
    // The last id byte goes from 12 to 13, which a comparison that stopped early would miss.
    other[19] ^= 1;
    EXPECT_FALSE(is_binding_success_for(other.data(), other.size(), t));
}

}  // namespace
}  // namespace tw::shell
