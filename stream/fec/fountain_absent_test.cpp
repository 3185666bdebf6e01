// The interface as a build without the Wirehair library has it: fountain.cpp
// compiled without the library. Nothing can be created, so callers take the
// path of a failed wirehair_init (XOR parity only, audio gaps concealed).
#include "fec/fountain.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw::fec {
namespace {

TEST(FountainAbsent, NotBuiltInAndInitFails) {
    EXPECT_FALSE(fountain_built_in());
    EXPECT_FALSE(fountain_init());
}

TEST(FountainAbsent, NoEncoderOrDecoderForAnySize) {
    std::vector<std::uint8_t> m(128 * 1162, 1);
    for (std::uint32_t k : {2u, 4u, 128u}) {
        EXPECT_EQ(FountainDecoder::create(std::uint64_t{k} * 1162, 1162), nullptr) << k;
        EXPECT_EQ(FountainEncoder::create(m.data(), std::uint64_t{k} * 1162, 1162), nullptr) << k;
    }
}

}  // namespace
}  // namespace tw::fec
