// The "client_punch" message and the NAT profile object it carries.
#include "session/client_punch.h"
#include "session/stun_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

// Arguments follow the order base, delta, min, max, conf: 40010, 3, 40010, 40013, 2 is a base of
// 40010 with range 40010 to 40013.
NatProfile profile(NatKind kind, std::uint16_t base, std::uint8_t delta, std::uint16_t min, std::uint16_t max,
                   std::uint8_t conf) {
    NatProfile p;
    p.kind = static_cast<std::uint8_t>(kind);
    p.base = base;
    p.delta = delta;
    p.minimum = min;
    p.maximum = max;
    p.confidence = conf;
    return p;
}

TEST(NatProfileJson, MembersByProfile) {
    struct Case {
        std::string name;
        NatProfile profile;
        std::string expected;  // dump, "null" for none
    };
    // The two null rows fail one condition each, base 0 and unknown kind. The only_max row shows
    // that min and max drop out independently.
    const std::vector<Case> cases{
        {"eim_without_range", profile(NatKind::Eim, 40000, 0, 0, 0, 2),
         R"({"base":40000,"conf":2,"delta":1,"kind":"eim"})"},
        {"eim_base_0_is_null", profile(NatKind::Eim, 0, 1, 0, 0, 2), "null"},
        {"unknown_kind_is_null", profile(NatKind::Unknown, 40000, 1, 40000, 40000, 1), "null"},
        {"sequential_with_range", profile(NatKind::PdmSeq, 40010, 3, 40010, 40013, 2),
         R"({"base":40010,"conf":2,"delta":3,"kind":"pdm-seq","max":40013,"min":40010})"},
        {"only_max", profile(NatKind::PdmRand, 5000, 1, 0, 9000, 1),
         R"({"base":5000,"conf":1,"delta":1,"kind":"pdm-rand","max":9000})"},
    };
    // A null value dumps as the text null, so one string comparison serves both outcomes.
    for (const auto& c : cases) EXPECT_EQ(nat_profile_json(c.profile).dump(), c.expected) << c.name;
}

TEST(ClientPunch, CompactWithKeysInByteOrder) {
    // Port 0 is still written as a number. The nested object is sorted as well, since the
    // library's default object type is an ordered map.
    EXPECT_EQ(client_punch_message("203.0.113.9", 0, 40001, nat_profile_json(profile(NatKind::Eim, 40001, 1, 0, 0, 2))),
              R"({"audio_port":40001,"ip":"203.0.113.9","nat":{"base":40001,"conf":2,"delta":1,"kind":"eim"},)"
              R"("type":"client_punch","video_port":0})");
    // nullptr becomes a null JSON value, so the member is missing rather than written as null.
    EXPECT_EQ(client_punch_message("198.51.100.1", 50000, 0, nullptr),
              R"({"audio_port":0,"ip":"198.51.100.1","type":"client_punch","video_port":50000})");
}

TEST(StunServers, AddressLiteralFirstThenTwoNames) {
    const auto servers = builtin_stun_servers();
    // Fatal on a mismatch, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].port, 3478);
    EXPECT_EQ(servers[1].port, 3478);
    EXPECT_EQ(servers[2].port, 19302);
    // npos means the host holds nothing but digits and dots, so it needs no name lookup.
    EXPECT_EQ(servers[0].host.find_first_not_of("0123456789."), std::string::npos) << servers[0].host;
    EXPECT_NE(servers[1].host.find_first_not_of("0123456789."), std::string::npos) << servers[1].host;
    EXPECT_NE(servers[2].host.find_first_not_of("0123456789."), std::string::npos) << servers[2].host;
}

}  // namespace
}  // namespace tw
