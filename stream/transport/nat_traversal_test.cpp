/*
 * Checks the parts used to find and time a direct path: the public address test, port prediction,
 * round-trip tracking, STUN messages and probe frames. Most expectations are tables or complete
 * lists, so a change in order, bounds or result code shows up. The first helpers build port lists
 * and profiles for the prediction tests; those ahead of the STUN tests assemble responses byte by
 * byte, so the parser is not checked against its own encoder. Times are passed in as plain numbers
 * and messages as byte vectors.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "transport/port_prediction.h"
#include "transport/probe_frames.h"
#include "transport/probe_rtt_tracker.h"
#include "transport/public_ipv4.h"
#include "transport/stun_binding.h"

namespace tw {
namespace {

// Both ends are included and a negative step counts down: range(39999, 39992, -1) gives eight
// ports. The counter is an int, so a list ending at 65535 would still terminate, where a 16-bit
// counter would wrap. The step must not be zero.
std::vector<std::uint16_t> range(int from, int to, int step = 1) {
    std::vector<std::uint16_t> v;
    if (step > 0) {
        for (int p = from; p <= to; p += step) v.push_back(static_cast<std::uint16_t>(p));
    } else {
        for (int p = from; p >= to; p += step) v.push_back(static_cast<std::uint16_t>(p));
    }
    return v;
}
// Keeps the order of the parts and any duplicates, because the prediction tests compare order as
// well as content.
std::vector<std::uint16_t> concat(std::initializer_list<std::vector<std::uint16_t>> parts) {
    std::vector<std::uint16_t> v;
    for (const auto& p : parts) {
        for (auto x : p) v.push_back(x);
    }
    return v;
}
// With lo and hi left at 0, predict_ports sees no measured range and skips its range points. Base
// and confidence keep their defaults, since prediction does not read them.
NatProfile profile(NatKind kind, std::uint8_t delta, std::uint16_t lo = 0, std::uint16_t hi = 0) {
    NatProfile p;
    p.kind = static_cast<std::uint8_t>(kind);
    p.delta = delta;
    p.minimum = lo;
    p.maximum = hi;
    return p;
}

TEST(IsPublicIpv4, Table) {
    const struct { const char* text; bool is_public; } rows[] = {
        {"8.8.8.8", true},         {"1.2.3.4", true},          {"100.63.255.255", true}, {"100.128.0.1", true},
        {"100.64.0.0", false},     {"100.127.255.255", false}, {"10.0.0.1", false},      {"010.1.1.1", false},
        {"008.8.8.8", true},       {"127.0.0.1", false},       {"0.1.2.3", false},       {"169.254.1.1", false},
        {"169.253.1.1", true},     {"172.15.0.1", true},       {"172.16.0.1", false},    {"172.31.255.1", false},
        {"172.32.0.1", true},      {"192.168.1.1", false},     {"192.0.0.5", false},     {"192.0.2.5", false},
        {"192.0.1.5", true},       {"192.0.3.5", true},        {"198.18.0.1", false},    {"198.19.0.1", false},
        {"198.20.0.1", true},      {"198.51.100.1", false},    {"198.51.101.1", true},   {"203.0.113.9", false},
        {"203.0.114.9", true},     {"224.0.0.1", false},       {"255.255.255.255", false}, {"223.1.1.1", true},
        {"1.2.3", false},          {"1.2.3.4.5", false},       {"1..3.4", false},        {"1.2.3.256", false},
        {"1.2.3.4 ", false},       {"", false},                {"1.2.3.0004", false},    {"a.b.c.d", false},
        {"1.2.3.4.", false},       {".1.2.3", false},          {"-1.2.3.4", false},
    };
    for (const auto& r : rows) EXPECT_EQ(is_public_ipv4(r.text), r.is_public) << r.text;
}

TEST(PredictPorts, SequentialDeltaTwoWithRange) {
    const auto got = predict_ports(40000, profile(NatKind::PdmSeq, 2, 40000, 40010));
    // The port and 24 neighbours come first. Multiples of 2 up to +32 then add only 40026..40032,
    // as the smaller ones are listed already. Eight ports below follow, and the points of the
    // range 40000..40010 are all repeats. That makes 37, so the far multiples from +34 get the 27
    // remaining places and stop at +86.
    const auto want = concat({{40000}, range(40001, 40024), range(40026, 40032, 2), range(39999, 39992, -1),
                              range(40034, 40086, 2)});
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(got, want);
}

TEST(PredictPorts, SequentialDeltaOneWithoutRange) {
    const auto got = predict_ports(40000, profile(NatKind::PdmSeq, 1));
    // Delta 1 has no separate pass of near multiples, and the far pass repeats +17..+24 before
    // adding +25..+48. The sum is 1 + 24 + 8 + 24 = 57, below the limit of 64.
    const auto want = concat({{40000}, range(40001, 40024), range(39999, 39992, -1), range(40025, 40048)});
    ASSERT_EQ(want.size(), 57u);
    EXPECT_EQ(got, want);
}

TEST(PredictPorts, ClampsAtTheTopOfThePortRange) {
    const auto got = predict_ports(65530, profile(NatKind::PdmSeq, 1));
    // Guesses above 65534 clamp to that port, which is already listed, so only 5 + 8 = 13 ports
    // remain.
    EXPECT_EQ(got, concat({range(65530, 65534), range(65529, 65522, -1)}));
}

TEST(PredictPorts, ClampsAtTheBottomAndKeepsThePortItself) {
    // The 24 upward guesses 1001..1024 and the eight downward ones all clamp to 1025 and leave a
    // single entry.
    const auto got = predict_ports(1000, profile(NatKind::PdmRand, 1));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], 1000);  // the port itself is never clamped
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i], 1025);
    EXPECT_EQ(got[1], 1025);  // 1001.. clamp to 1025 first
}

TEST(PredictPorts, RangePointsAndDeltaBounds) {
    // A range whose points lie outside the +-48 window shows up after p-8.
    const auto got = predict_ports(30000, profile(NatKind::PdmPba, 1, 20000, 21200));
    const auto want_head = concat({{30000}, range(30001, 30024), range(29999, 29992, -1)});
    // The head has 33 ports and the range adds 13 points, 1200 / 12 = 100 apart. Later guesses may
    // follow, so the size is only bounded from below.
    ASSERT_GE(got.size(), want_head.size() + 13);
    EXPECT_TRUE(std::equal(want_head.begin(), want_head.end(), got.begin()));
    for (int k = 0; k <= 12; ++k) EXPECT_EQ(got[want_head.size() + k], 20000 + k * 100);
    // A range wider than 4096, or empty, is ignored.
    const auto wide = predict_ports(30000, profile(NatKind::PdmPba, 1, 20000, 24097));
    // 24097 - 20000 is 4097, one more than the widest range accepted, so the result must equal
    // that of a profile without a range.
    EXPECT_EQ(wide, predict_ports(30000, profile(NatKind::PdmPba, 1)));
    // Delta 0 counts as 1; above 32 as 32.
    EXPECT_EQ(predict_ports(30000, profile(NatKind::PdmSeq, 0)), predict_ports(30000, profile(NatKind::PdmSeq, 1)));
    EXPECT_EQ(predict_ports(30000, profile(NatKind::PdmSeq, 200)), predict_ports(30000, profile(NatKind::PdmSeq, 32)));
}

TEST(PredictPorts, OnlyPortDependentKindsPredict) {
    for (auto kind : {NatKind::Unknown, NatKind::Eim, NatKind::Adm}) {
        // Delta and range are filled in to show that the kind alone switches prediction off.
        EXPECT_EQ(predict_ports(40000, profile(kind, 3, 40000, 40100)), std::vector<std::uint16_t>{40000});
    }
    NatProfile odd;
    // 9 is no NatKind value and must behave like an unknown kind: the port itself and no guesses.
    odd.kind = 9;
    EXPECT_EQ(predict_ports(40000, odd).size(), 1u);
    // Port 0 gives an empty list, without even the port itself.
    EXPECT_TRUE(predict_ports(0, profile(NatKind::PdmSeq, 1)).empty());
    for (auto kind : {NatKind::PdmSeq, NatKind::PdmPba, NatKind::PdmRand}) {
        const auto got = predict_ports(40000, profile(kind, 1));
        // The kind only decides whether to predict; the guesses depend on port, delta and range,
        // so all three kinds give the same 57 ports.
        EXPECT_EQ(got.size(), 57u);
        std::vector<std::uint16_t> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicates";
    }
}

// Results are the numeric values of ProbeRttTracker::Result; the -1 on sends is a filler that is
// not checked.
TEST(ProbeRttTracker, RoundTripTable) {
    // Each step: send (S) or echo (E) at a time in ms, expected result for echoes.
    struct Step { char op; std::int64_t ms; int result; };
    // A row's counters cover all its steps. In the row with samples of 10 ms and 40 ms, smoothing
    // gives 10 + 0.3 * (40 - 10) = 19. In the last row the echo at 999 ms is rejected but leaves
    // the probe awaited, so the one at 1001 ms still yields 1 ms.
    const struct { const char* name; std::vector<Step> steps; std::uint64_t samples, untimed; float smoothed; } cases[] = {
        {"echo before any probe", {{'E', 5, 4}}, 0, 1, 0.0f},
        {"first probe alone gives a sample", {{'S', 1000, -1}, {'E', 1030, 0}}, 1, 0, 30.0f},
        {"second echo of one probe", {{'S', 1000, -1}, {'E', 1030, 0}, {'E', 1040, 2}}, 1, 1, 30.0f},
        {"probe 100 ms after the last is not alone", {{'S', 1000, -1}, {'E', 1010, 0}, {'S', 1100, -1}, {'E', 1120, 1}}, 1, 1, 10.0f},
        {"more than 400 ms later with no echo awaited is alone",
         {{'S', 1000, -1}, {'E', 1010, 0}, {'S', 1100, -1}, {'E', 1120, 1}, {'S', 1501, -1}, {'E', 1541, 0}}, 2, 1, 10.0f + 0.3f * 30.0f},
        {"500 ms later while an echo is awaited is not alone", {{'S', 1000, -1}, {'S', 1500, -1}, {'E', 1520, 1}}, 0, 1, 0.0f},
        {"2 s later while awaited is alone again", {{'S', 1000, -1}, {'S', 3000, -1}, {'E', 3050, 0}}, 1, 0, 50.0f},
        {"echo 2.5 s after its probe is too late and clears awaiting", {{'S', 1000, -1}, {'E', 3500, 3}, {'E', 3600, 2}}, 0, 2, 0.0f},
        {"echo exactly 2 s after is still timed", {{'S', 1000, -1}, {'E', 3000, 0}}, 1, 0, 2000.0f},
        {"echo before the send time", {{'S', 1000, -1}, {'E', 999, 3}, {'E', 1001, 0}}, 1, 1, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeRttTracker t;
        for (const auto& s : c.steps) {
            if (s.op == 'S') {
                // The table is in milliseconds, the tracker takes microseconds.
                t.on_probe_sent(s.ms * 1000);
            } else {
                float sample = -1.0f;
                EXPECT_EQ(static_cast<int>(t.on_echo(s.ms * 1000, &sample)), s.result) << "echo at " << s.ms;
            }
        }
        EXPECT_EQ(t.samples, c.samples);
        EXPECT_EQ(t.untimed, c.untimed);
        EXPECT_FLOAT_EQ(t.smoothed, c.smoothed);
    }
}

TEST(ProbeRttTracker, MinimumLastAndSampleOut) {
    ProbeRttTracker t;
    float out = 0;
    t.on_probe_sent(1'000'000);
    EXPECT_EQ(t.on_echo(1'040'000, &out), ProbeRttTracker::kSample);
    EXPECT_FLOAT_EQ(out, 40.0f);
    t.on_probe_sent(2'000'000);
    // The sample output is optional; passing null must still update the estimate.
    EXPECT_EQ(t.on_echo(2'020'000, nullptr), ProbeRttTracker::kSample);
    EXPECT_FLOAT_EQ(t.minimum, 20.0f);
    EXPECT_FLOAT_EQ(t.last, 20.0f);
    // The first sample sets the average directly, and the second moves it 30% of the way: 40 - 6 =
    // 34.
    EXPECT_FLOAT_EQ(t.smoothed, 40.0f + 0.3f * (20.0f - 40.0f));
    // A send time never moves backwards.
    t.on_probe_sent(1'500'000);
    // If the older time replaced the newer one, the next echo would be measured from too early a
    // start.
    EXPECT_EQ(t.last_send, 2'000'000);
}

// Writes the 20-byte STUN header (type, length, magic cookie, transaction id) and then the
// attributes. The default type 0x0101 is a binding success response. length_adjust falsifies only
// the length field, not the bytes that follow, so a test can make the header disagree with the
// datagram.
std::vector<std::uint8_t> stun_response(const StunTransactionId& id, std::vector<std::uint8_t> attrs,
                                        std::uint16_t type = 0x0101, int length_adjust = 0) {
    std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0,
                                   0x21, 0x12, 0xA4, 0x42};
    for (auto b : id) m.push_back(b);
    const int len = static_cast<int>(attrs.size()) + length_adjust;
    m[2] = static_cast<std::uint8_t>(len >> 8);
    m[3] = static_cast<std::uint8_t>(len);
    for (auto b : attrs) m.push_back(b);
    return m;
}
// XOR-MAPPED-ADDRESS hides the port behind the cookie's upper 16 bits and the address behind all
// four cookie bytes, in network order. Port 40000 is 0x9C40, and 0x9C40 ^ 0x2112 goes out as BD
// 52. Family 1 is IPv4; passing 2 marks the value as IPv6 but keeps the 8-byte length.
std::vector<std::uint8_t> xor_mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                     std::uint16_t port, std::uint8_t family = 1) {
    const std::uint16_t xp = port ^ 0x2112;
    return {0x00, 0x20, 0x00, 0x08, 0x00, family, static_cast<std::uint8_t>(xp >> 8), static_cast<std::uint8_t>(xp),
            static_cast<std::uint8_t>(a ^ 0x21), static_cast<std::uint8_t>(b ^ 0x12), static_cast<std::uint8_t>(c ^ 0xA4),
            static_cast<std::uint8_t>(d ^ 0x42)};
}
// A MAPPED-ADDRESS attribute (type 1) carries port and address without the XOR.
std::vector<std::uint8_t> plain_mapped(std::uint16_t port) {
    return {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
            1, 2, 3, 4};
}

TEST(StunBinding, RequestBytes) {
    StunTransactionId id;
    std::iota(id.begin(), id.end(), 1);
    const auto m = build_stun_binding_request(id);
    const std::uint8_t want[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_TRUE(std::equal(m.begin(), m.end(), want));
    const auto a = make_transaction_id(), b = make_transaction_id();
    // Responses are matched to requests by this id, so two successive ids must differ.
    EXPECT_NE(a, b);
}

TEST(StunBinding, ResponseTable) {
    StunTransactionId id;
    std::iota(id.begin(), id.end(), 40);
    StunTransactionId other = id;
    // One changed bit in the last byte catches a comparison that does not cover all 12 bytes.
    other[11] ^= 1;
    // The length field says 5 without the padding, yet the attribute takes 4 + 5 + 3 = 12 bytes. A
    // parser that skips only the stated length would look for the next attribute three bytes too
    // early.
    const std::vector<std::uint8_t> software = {0x80, 0x22, 0x00, 0x05, 't', 'e', 's', 't', '!', 0, 0, 0};
    auto with = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        for (auto x : b) a.push_back(x);
        return a;
    };
    // The two length rows pin how the limits combine. With -4 the header announces 8 bytes for a
    // 12-byte attribute, which must be refused although the bytes are there. With +400 the header
    // promises more than was received, and the complete attribute is still accepted.
    const struct { const char* name; std::vector<std::uint8_t> msg; bool ok; const char* addr; std::uint16_t port; } rows[] = {
        {"xor-mapped", stun_response(id, xor_mapped(203, 0, 114, 7, 40000)), true, "203.0.114.7", 40000},
        {"after a padded attribute", stun_response(id, with(software, xor_mapped(1, 2, 3, 4, 5))), true, "1.2.3.4", 5},
        {"mapped-address only", stun_response(id, plain_mapped(40000)), false, "", 0},
        {"mapped then xor-mapped", stun_response(id, with(plain_mapped(9), xor_mapped(8, 8, 4, 4, 19302))), true, "8.8.4.4", 19302},
        {"ipv6 family skipped", stun_response(id, xor_mapped(1, 1, 1, 1, 1, 2)), false, "", 0},
        {"other transaction", stun_response(other, xor_mapped(1, 2, 3, 4, 5)), false, "", 0},
        {"binding request type", stun_response(id, xor_mapped(1, 2, 3, 4, 5), 0x0001), false, "", 0},
        {"error response type", stun_response(id, xor_mapped(1, 2, 3, 4, 5), 0x0111), false, "", 0},
        {"length cuts the attribute", stun_response(id, xor_mapped(1, 2, 3, 4, 5), 0x0101, -4), false, "", 0},
        {"length beyond the datagram", stun_response(id, xor_mapped(1, 2, 3, 4, 5), 0x0101, 400), true, "1.2.3.4", 5},
        {"header only", stun_response(id, {}), false, "", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        StunMapping m;
        // An assertion ends the whole test on a mismatch, so address and port are not compared
        // after a wrong verdict.
        ASSERT_EQ(parse_stun_binding_response(r.msg.data(), r.msg.size(), id, m), r.ok);
        if (r.ok) {
            EXPECT_EQ(m.address_text(), r.addr);
            EXPECT_EQ(m.port, r.port);
        }
    }
    // Truncated messages and a wrong cookie.
    auto good = stun_response(id, xor_mapped(1, 2, 3, 4, 5));
    StunMapping m;
    // Covers every shorter length from 0 to 31 bytes, so cuts inside the header, the attribute
    // header and the value are all refused.
    for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(parse_stun_binding_response(good.data(), n, id, m)) << n;
    // Turns the cookie's first byte from 0x21 into 0x20 and leaves the rest valid, so only the
    // cookie can cause the refusal.
    good[4] ^= 1;
    EXPECT_FALSE(parse_stun_binding_response(good.data(), good.size(), id, m));
}

TEST(ProbeFrames, ClassifiesEchoesAndChecksByToken) {
    const std::uint8_t token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto echo = make_probe_frame(kProbeMagic, token);
    const auto check = make_probe_frame(kCheckMagic, token);
    const auto confirm = make_probe_frame(kConfirmMagic, token);
    EXPECT_EQ(classify_probe_reply(echo.data(), 12, token), ProbeReply::Echo);
    EXPECT_EQ(classify_probe_reply(check.data(), 12, token), ProbeReply::Check);
    // A confirmation frame has the right size and token, but its magic is not one of the two
    // accepted as replies.
    EXPECT_EQ(classify_probe_reply(confirm.data(), 12, token), ProbeReply::None);
    EXPECT_EQ(classify_probe_reply(echo.data(), 11, token), ProbeReply::None);
    auto wrong = echo;
    // Byte 11 is the last of the token, so the comparison must reach the end of the frame.
    wrong[11] ^= 1;
    EXPECT_EQ(classify_probe_reply(wrong.data(), 12, token), ProbeReply::None);
}

}  // namespace
}  // namespace tw
