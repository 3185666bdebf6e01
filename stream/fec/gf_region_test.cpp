/*
 * Checks the field arithmetic and the region functions against slow_mul(), which uses no tables.
 * The parameterised tests run once per back end: a BackendScope selects it for the length of the
 * test and then puts the earlier one back, which matters because the choice is process-wide.
 * Inputs come from fixed mt19937 seeds, so a failing case repeats on the next run.
 */
#include "fec/gf_region.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "fec/gf256.h"
#include "tests/support/need.h"

namespace tw::fec {
namespace {

// previous_ is read in the initialiser list, before the body switches, and that read also makes
// the process's first choice if there was none. When the back end is not built in, ok() is false
// and the destructor just stores the unchanged value again.
class BackendScope {
public:
    explicit BackendScope(RegionBackend b) : previous_(region_backend()) { ok_ = set_region_backend(b); }
    ~BackendScope() { set_region_backend(previous_); }
    bool ok() const { return ok_; }

private:
    RegionBackend previous_;
    bool ok_ = false;
};

// Adds a shifted copy of a for each set bit of b, reducing by 0x11D whenever x reaches nine bits.
// For 0x80 * 2, the first pass turns x into 0x100 ^ 0x11D = 0x1D, and bit 1 of b then adds it,
// giving 0x1D.
std::uint8_t slow_mul(std::uint8_t a, std::uint8_t b) {
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; ++i) {
        if (b & (1u << i)) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<std::uint8_t>(r);
}

TEST(Gf256, TablesAgreeWithShiftAndAddMultiplication) {
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned b = 0; b < 256; ++b)
            ASSERT_EQ(gf256::mul(a, b), slow_mul(a, b)) << a << " * " << b;
    for (unsigned a = 1; a < 256; ++a) EXPECT_EQ(gf256::mul(a, gf256::inv(a)), 1) << a;
}

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Reference result computed byte by byte with the shift-and-add multiply.
std::vector<std::vector<std::uint8_t>> reference_dot(const std::vector<std::uint8_t>& coeffs, std::size_t rows,
                                                     std::size_t cols,
                                                     const std::vector<std::vector<std::uint8_t>>& srcs,
                                                     std::vector<std::vector<std::uint8_t>> dsts) {
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            for (std::size_t i = 0; i < dsts[r].size(); ++i) dsts[r][i] ^= slow_mul(coeffs[r * cols + c], srcs[c][i]);
    return dsts;
}

class RegionBackends : public ::testing::TestWithParam<RegionBackend> {};

TEST_P(RegionBackends, DotAddMatchesByteByByteReference) {
    BackendScope scope(GetParam());
    TW_NEED(scope.ok(), "the back end " << region_backend_name(GetParam()) << " (ISA-L: libisal-dev when built)");
    std::mt19937 rng(7);
    // Lengths around the SIMD widths and the video block size, shapes around the kernel's groups.
    const std::size_t lengths[] = {1, 31, 63, 64, 65, 95, 127, 128, 200, 1161, 1162, 1163, 4097};
    // {6, 32} fills one ISA-L tile exactly and {7, 33} spills one row and one column past it;
    // lengths below 64 take the portable fallback even with ISA-L selected.
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1}, {1, 40}, {5, 3}, {6, 32}, {7, 33}, {13, 70}};
    for (std::size_t len : lengths) {
        for (auto [rows, cols] : shapes) {
            auto coeffs = random_bytes(rng, rows * cols);
            // With 1 x 40 the zero empties a whole column, so the ISA-L path skips that source; in
            // the taller shapes another row may still need it.
            if (rows * cols > 2) coeffs[1] = 0;  // zero and one coefficients take short cuts
            if (rows * cols > 3) coeffs[2] = 1;
            std::vector<std::vector<std::uint8_t>> srcs, dsts;
            for (std::size_t c = 0; c < cols; ++c) srcs.push_back(random_bytes(rng, len));
            for (std::size_t r = 0; r < rows; ++r) dsts.push_back(random_bytes(rng, len));
            // reference_dot() works on its own copy of dsts, so the regions still hold their
            // starting bytes for the call under test, and want includes those bytes too.
            const auto want = reference_dot(coeffs, rows, cols, srcs, dsts);
            std::vector<const std::uint8_t*> sp;
            std::vector<std::uint8_t*> dp;
            for (auto& s : srcs) sp.push_back(s.data());
            for (auto& d : dsts) dp.push_back(d.data());
            region_dot_add(coeffs.data(), cols, rows, cols, sp.data(), dp.data(), len);
            for (std::size_t r = 0; r < rows; ++r)
                ASSERT_EQ(dsts[r], want[r]) << "len " << len << " rows " << rows << " cols " << cols << " row " << r;
        }
    }
}

TEST_P(RegionBackends, MulAddScaleAndXorMatchReference) {
    BackendScope scope(GetParam());
    TW_NEED(scope.ok(), "the back end " << region_backend_name(GetParam()) << " (ISA-L: libisal-dev when built)");
    std::mt19937 rng(11);
    for (std::size_t len : {0, 1, 17, 64, 100, 1162, 3001}) {
        for (unsigned c : {0u, 1u, 2u, 0x53u, 0xFFu}) {
            auto src = random_bytes(rng, len);
            auto dst = random_bytes(rng, len);
            auto want = dst;
            for (std::size_t i = 0; i < len; ++i) want[i] ^= slow_mul(static_cast<std::uint8_t>(c), src[i]);
            region_mul_add(dst.data(), src.data(), static_cast<std::uint8_t>(c), len);
            ASSERT_EQ(dst, want) << "mul_add len " << len << " c " << c;

            auto scaled = src;
            // The range initialiser first resets want to a copy of src, dropping the mul_add
            // expectation, and the loop then multiplies it in place.
            for (auto& x : want = src) x = slow_mul(static_cast<std::uint8_t>(c), x);
            region_scale(scaled.data(), static_cast<std::uint8_t>(c), len);
            ASSERT_EQ(scaled, want) << "scale len " << len << " c " << c;
        }
        auto a = random_bytes(rng, len), b = random_bytes(rng, len), want = a;
        for (std::size_t i = 0; i < len; ++i) want[i] ^= b[i];
        region_xor(a.data(), b.data(), len);
        ASSERT_EQ(a, want) << "xor len " << len;
    }
}

// gtest does not accept a hyphen in a parameter name, so "isa-l" becomes "isal".
INSTANTIATE_TEST_SUITE_P(Fec, RegionBackends, ::testing::Values(RegionBackend::Portable, RegionBackend::Isal),
                         [](const auto& info) { return std::string(region_backend_name(info.param)) == "isa-l"
                                                           ? std::string("isal")
                                                           : std::string("portable"); });

// Holds after the parameterised tests as well, since each BackendScope restores the choice it
// found.
TEST(RegionBackendChoice, IsalIsTheDefaultWhenBuiltIn) {
    TW_NEED(region_isal_built_in(), "ISA-L (libisal-dev when built)");
    // A developer may ask for the portable code by TW_FEC_REGION=portable.
    const char* env = std::getenv("TW_FEC_REGION");
    const bool portable_asked = env != nullptr && std::strcmp(env, "portable") == 0;
    EXPECT_EQ(region_backend(), portable_asked ? RegionBackend::Portable : RegionBackend::Isal);
}

}  // namespace
}  // namespace tw::fec
