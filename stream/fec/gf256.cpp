/*
 * Fills the full multiplication table from mul() on the first product_row() call, once even with
 * several threads, and returns references into it.
 */
#include "fec/gf256.h"

namespace tw::fec::gf256 {

const ProductRow& product_row(std::uint8_t c) {
    static const std::array<ProductRow, 256> table = [] {
        std::array<ProductRow, 256> t{};
        for (unsigned a = 0; a < 256; ++a)
            for (unsigned b = 0; b < 256; ++b)
                t[a][b] = mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
        return t;
    }();
    return table[c];
}

}  // namespace tw::fec::gf256
