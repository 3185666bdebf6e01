#pragma once
// Arithmetic in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D),
// the field the fountain code works in. The log/exp tables are built at
// compile time; the full 64 KiB product table once, on first use.
#include <array>
#include <cstdint>

namespace tw::fec::gf256 {

inline constexpr unsigned kPolynomial = 0x11D;

struct Tables {
    std::array<std::uint8_t, 512> exp{};  // doubled so exp[log a + log b] needs no reduction
    std::array<std::uint8_t, 256> log{};  // log[0] unused
    std::array<std::uint8_t, 256> inv{};  // inv[0] = 0 (never used as a divisor)
};

constexpr Tables make_tables() {
    Tables t{};
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
        t.exp[i] = static_cast<std::uint8_t>(x);
        t.exp[i + 255] = static_cast<std::uint8_t>(x);
        t.log[x] = static_cast<std::uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= kPolynomial;
    }
    t.exp[510] = t.exp[0];
    t.exp[511] = t.exp[1];
    for (unsigned a = 1; a < 256; ++a) t.inv[a] = t.exp[255 - t.log[a]];
    return t;
}

inline constexpr Tables kTables = make_tables();

constexpr std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
    return (a == 0 || b == 0) ? 0 : kTables.exp[kTables.log[a] + kTables.log[b]];
}
constexpr std::uint8_t inv(std::uint8_t a) { return kTables.inv[a]; }
constexpr std::uint8_t div(std::uint8_t a, std::uint8_t b) { return mul(a, kTables.inv[b]); }

using ProductRow = std::array<std::uint8_t, 256>;
// row(c)[x] = c * x.
const ProductRow& product_row(std::uint8_t c);

}  // namespace tw::fec::gf256
