/*
 * Checks how stun_nat_profile turns STUN answers into a NAT profile. A simulated server group
 * hands out mappings by a chosen rule, measure() runs one measurement over loopback, and the tests
 * compare the resulting address, port and profile with the rule. Two comparable answers are enough
 * to classify the NAT; with fewer, only the exact port is known. Faults are set on single servers
 * by index, which works because servers_of() keeps the simulator's order.
 */
#include <gtest/gtest.h>

#include "sim/stun/stun_sim.h"
#include "testing/media_test_support.h"
#include "testing/udp_receiver_test_support.h"
#include "transport/udp_receiver.h"

namespace tw {
namespace {

using testing::LogCapture;

// Real waiting time, not a manual clock: the fault test uses it as the lower bound for a server
// whose answer is ignored.
constexpr int kTimeoutMs = 150;

// The servers share one address and differ only in port, so a port-dependent NAT sees a new
// destination at each. Entry i is simulator server i, which set_fault and request_count rely on.
std::vector<StunServer> servers_of(const sim::StunSim& sim) {
    std::vector<StunServer> list;
    for (int i = 0; i < sim.servers(); ++i) list.push_back({"127.0.0.1", sim.port(i)});
    return list;
}

// The defaults double as the expected result of a failed measurement.
struct Measured {
    bool ok = false;
    std::string address;
    std::uint16_t port = 0;
    NatProfile profile;
};

// Without keep a temporary socket is opened and closed again within the call. With keep the
// caller's receiver does the measuring and stays open, so its state can be examined afterwards.
Measured measure(const std::vector<StunServer>& servers, UdpReceiver* keep = nullptr) {
    asio::io_context io;
    auto rx = keep ? nullptr : UdpReceiver::open(io, 0);
    UdpReceiver& r = keep ? *keep : *rx;
    Measured m;
    m.ok = stun_nat_profile(r, servers, m.address, m.port, m.profile, kTimeoutMs);
    return m;
}

TEST(NatProfiling, ClassifiesEachMappingBehaviour) {
    // The gap between the two mapped ports decides: 0 is endpoint-independent, 1 to 32 is
    // sequential and keeps its step, 33 to 2048 counts as a port block and anything larger as
    // random. Outside the sequential kind the reported delta is 1, so step 33 gives second port
    // 40033 but delta 1.
    const struct {
        const char* name;
        sim::NatMapping mapping;
        std::uint16_t delta;
        NatKind kind;
        std::uint8_t want_delta;
        std::uint16_t second_port;  // 0: not fixed (random)
    } rows[] = {
        {"endpoint-independent", sim::NatMapping::EndpointIndependent, 1, NatKind::Eim, 1, 40000},
        {"sequential, step 7", sim::NatMapping::PortDependentSequential, 7, NatKind::PdmSeq, 7, 40007},
        {"sequential, step 1", sim::NatMapping::PortDependentSequential, 1, NatKind::PdmSeq, 1, 40001},
        {"sequential, step 32", sim::NatMapping::PortDependentSequential, 32, NatKind::PdmSeq, 32, 40032},
        {"port block, step 33", sim::NatMapping::PortDependentSequential, 33, NatKind::PdmPba, 1, 40033},
        {"port block, step 2048", sim::NatMapping::PortDependentSequential, 2048, NatKind::PdmPba, 1, 42048},
        {"random above 2048", sim::NatMapping::PortDependentSequential, 2049, NatKind::PdmRand, 1, 42049},
        {"random", sim::NatMapping::PortDependentRandom, 1, NatKind::PdmRand, 1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture logs;
        sim::StunSim stun;
        sim::StunSimOptions o;
        o.mapping = row.mapping;
        o.delta = row.delta;
        o.base_port = 40000;
        // A fixed seed keeps the random row repeatable.
        o.seed = 9;
        ASSERT_TRUE(stun.start(o));
        const auto m = measure(servers_of(stun));
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.address, "203.0.114.7");
        EXPECT_EQ(m.port, 40000);
        EXPECT_EQ(m.profile.kind, static_cast<std::uint8_t>(row.kind));
        EXPECT_EQ(m.profile.delta, row.want_delta);
        EXPECT_EQ(m.profile.base, 40000);
        EXPECT_EQ(m.profile.confidence, 2);
        const auto reqs = stun.requests();
        ASSERT_EQ(reqs.size(), 2u) << "the second answer ends the measurement";
        EXPECT_EQ(stun.request_count(2), 0u);
        // The second port is read from the simulator because the random row has no expected value
        // in the table.
        const std::uint16_t q = reqs[1].reported_port;
        if (row.second_port != 0) {
            EXPECT_EQ(q, row.second_port);
        }
        // Min and max rather than a fixed order, as a random second port may lie below the first.
        // Step 7 gives the range 40000 to 40007.
        EXPECT_EQ(m.profile.minimum, std::min<std::uint16_t>(40000, q));
        EXPECT_EQ(m.profile.maximum, std::max<std::uint16_t>(40000, q));
        EXPECT_EQ(logs->count_at(spdlog::level::info,
                                 fmt::format("UdpReceiver: Wave1 profile {} (base 203.0.114.7:40000 delta={} range={}..{})",
                                             nat_kind_name(m.profile.kind), row.want_delta, m.profile.minimum,
                                             m.profile.maximum)),
                  1);
        // Both requests came from the measuring socket itself.
        EXPECT_EQ(reqs[0].from_port, reqs[1].from_port);
    }
}

TEST(NatProfiling, FaultyAnswersAreIgnoredUntilTheTimeout) {
    // These answers differ in form but must have the same effect as no answer at all.
    const struct { const char* name; sim::StunFault fault; } faults[] = {
        {"another source port", sim::StunFault::WrongSourcePort},
        {"another transaction", sim::StunFault::WrongTransaction},
        {"MAPPED-ADDRESS only", sim::StunFault::MappedAddressOnly},
        {"IPv6 only", sim::StunFault::IPv6Only},
        {"silent", sim::StunFault::Silent},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        sim::StunSim stun;
        sim::StunSimOptions o;
        o.mapping = sim::NatMapping::PortDependentSequential;
        o.delta = 5;
        ASSERT_TRUE(stun.start(o));
        stun.set_fault(0, f.fault);
        const auto t0 = std::chrono::steady_clock::now();
        const auto m = measure(servers_of(stun));
        const auto took = std::chrono::steady_clock::now() - t0;
        // Only a lower bound: a loaded machine may take longer, but a shorter time would mean the
        // bad answer was accepted.
        EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs)) << "the faulty server was waited out";
        // Servers 1 and 2 answer: the sequential NAT moved one step per destination.
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(stun.request_count(0), 1u) << "a request is not repeated";
        EXPECT_EQ(stun.request_count(2), 1u);
        // The request to the faulty server still used up mapping 40000. Server 1 then sees 40005
        // and server 2 sees 40010, so the base is the first usable answer and the step is 10 - 5 =
        // 5.
        EXPECT_EQ(m.port, 40005);
        EXPECT_EQ(m.profile.kind, static_cast<std::uint8_t>(NatKind::PdmSeq));
        EXPECT_EQ(m.profile.delta, 5);
        EXPECT_EQ(m.profile.base, 40005);
    }
}

TEST(NatProfiling, OneAnswerIsExactOnlyAndNoneIsAFailure) {
    {
        LogCapture logs;
        sim::StunSim stun;
        sim::StunSimOptions o;
        ASSERT_TRUE(stun.start(o));
        stun.set_fault(1, sim::StunFault::Silent);
        stun.set_fault(2, sim::StunFault::Silent);
        const auto m = measure(servers_of(stun));
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.port, 40000);
        // One sample shows no step, so the profile stays unclassified and its three port values
        // all equal 40000.
        EXPECT_EQ(m.profile, (NatProfile{0, 1, 40000, 40000, 40000, 1}));
        EXPECT_EQ(logs->count_at(spdlog::level::warn, "UdpReceiver: only one mapping sample from 203.0.114.7:40000 - exact-only"), 1);
    }
    {
        sim::StunSim stun;
        ASSERT_TRUE(stun.start({}));
        for (int i = 0; i < 3; ++i) stun.set_fault(i, sim::StunFault::Silent);
        const auto m = measure(servers_of(stun));
        EXPECT_FALSE(m.ok);
        // After a failure the outputs hold their defaults, so a caller finds no half-filled
        // mapping.
        EXPECT_EQ(m.address, "");
        EXPECT_EQ(m.port, 0);
        EXPECT_EQ(m.profile, NatProfile{});
    }
    {
        // Names that do not resolve are skipped like silent servers.
        const auto m = measure({{"no-such-stun.invalid", 3478}, {"", 3478}, {"127.0.0.1", 0}});
        // Port 0 gives no sample either, which leaves the list without a single answer.
        EXPECT_FALSE(m.ok);
    }
}

TEST(NatProfiling, IncomparableSamplesStayUnclassified) {
    {
        sim::StunSim stun;
        sim::StunSimOptions o;
        o.mapping = sim::NatMapping::PortDependentSequential;
        o.delta = 3;
        ASSERT_TRUE(stun.start(o));
        // The second answer names another public address, so the distance of 3 between the ports
        // says nothing about one NAT's step. The result must match that of a single sample.
        stun.set_reported_address(1, "198.51.100.9");
        const auto m = measure(servers_of(stun));
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.address, "203.0.114.7");
        EXPECT_EQ(m.profile, (NatProfile{0, 1, 40000, 40000, 40000, 1}));
    }
    {
        sim::StunSim stun;
        ASSERT_TRUE(stun.start({}));
        // A port of 0 is no usable second sample. The expected profile is again the single-sample
        // one, although server 2 has no fault set.
        stun.set_fault(1, sim::StunFault::ZeroPort);
        const auto m = measure(servers_of(stun));
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.profile, (NatProfile{0, 1, 40000, 40000, 40000, 1}));
    }
}

TEST(NatProfiling, KeepsTheServerListForTheFallbackAndTheSocketStaysUsable) {
    sim::StunSim stun;
    sim::StunSimOptions o;
    // With the real source port reported, the mapped port can be compared with the socket's own.
    o.mapping = sim::NatMapping::Actual;
    ASSERT_TRUE(stun.start(o));
    asio::io_context io;
    auto rx = UdpReceiver::open(io, 0);
    ASSERT_NE(rx, nullptr);
    const auto servers = servers_of(stun);
    const auto m = measure(servers, rx.get());
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.address, "127.0.0.1");
    EXPECT_EQ(m.port, rx->local_port()) << "the mapping is that of the media socket itself";
    EXPECT_EQ(m.profile.kind, static_cast<std::uint8_t>(NatKind::Eim));
    // The measurement leaves its server list on the receiver, where coordinated_fallback looks for
    // it; without that the fallback would be skipped.
    ASSERT_EQ(rx->stun_servers().size(), 3u);
    EXPECT_EQ(rx->stun_servers()[2].port, stun.port(2));
}

TEST(NatProfiling, StunBindingRefusesBadArguments) {
    asio::io_context io;
    auto rx = UdpReceiver::open(io, 0);
    ASSERT_NE(rx, nullptr);
    // Stale values show that a refused call still clears its outputs.
    std::string a = "stale";
    std::uint16_t p = 9;
    EXPECT_FALSE(rx->stun_binding("", 3478, a, p, 10));
    EXPECT_EQ(a, "");
    EXPECT_EQ(p, 0);
    // The outputs are already cleared by now, so this call checks only that port 0 is refused.
    EXPECT_FALSE(rx->stun_binding("127.0.0.1", 0, a, p, 10));
}

}  // namespace
}  // namespace tw
