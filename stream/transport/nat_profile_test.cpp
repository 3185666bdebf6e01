/*
 * Pins the NAT kind texts in both directions and the default values of NatProfile.
 */
#include "transport/nat_profile.h"

#include <gtest/gtest.h>

namespace tw {

TEST(NatProfile, KindNamesRoundTripAndUnknownValuesFallBack) {
    const struct { std::uint8_t kind; const char* name; } table[] = {
        {0, "unknown"}, {1, "eim"}, {2, "adm"}, {3, "pdm-seq"}, {4, "pdm-pba"}, {5, "pdm-rand"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(nat_kind_name(row.kind), row.name);
        EXPECT_EQ(static_cast<std::uint8_t>(nat_kind_from_name(row.name)), row.kind);
    }
    // 6 is the first value past the table and 255 the largest a kind can hold; both must fall back
    // instead of indexing.
    EXPECT_EQ(nat_kind_name(6), "unknown");
    EXPECT_EQ(nat_kind_name(255), "unknown");
    // Matching is exact, so upper case is not accepted.
    EXPECT_EQ(nat_kind_from_name("EIM"), NatKind::Unknown);
    EXPECT_EQ(nat_kind_from_name(""), NatKind::Unknown);
}

TEST(NatProfile, NeutralProfileIsUnknownWithDeltaOne) {
    const NatProfile p;
    EXPECT_EQ(p.kind, 0);
    EXPECT_EQ(p.delta, 1);
    EXPECT_EQ(p.minimum, 0);
    EXPECT_EQ(p.maximum, 0);
    EXPECT_EQ(p.base, 0);
    EXPECT_EQ(p.confidence, 0);
}

}  // namespace tw
