#pragma once
// The coefficients that make a repair block: repair block `id` (id >= the
// message's block count N) is the sum over the source blocks j < N of
// repair_coefficient(id, j) * block j in GF(2^8).
//
// Repair ids below 256 use a Cauchy matrix, 1 / (id + j): the ids and the
// source indices are distinct field elements from disjoint sets, so every
// square submatrix is invertible and any N received blocks with ids below 256
// recover the message. Ids from 256 on take hashed, non-zero coefficients: a
// square system of them is singular with a probability of about 1/256.
//
// The coefficients do not depend on N, so an encoder and a decoder agree on
// them without sharing anything but the block id.
#include <cstddef>
#include <cstdint>

#include "fec/gf256.h"

namespace tw::fec {

inline constexpr std::uint32_t kCauchyIdLimit = 256;

namespace detail {
inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}
inline std::uint64_t row_seed(std::uint32_t id) { return mix64(0x9e3779b97f4a7c15ULL * (std::uint64_t{id} + 1)); }
inline std::uint8_t nonzero(std::uint64_t word, unsigned byte) {
    return static_cast<std::uint8_t>(((word >> (8 * byte)) & 0xFF) % 255 + 1);
}
}  // namespace detail

inline std::uint8_t repair_coefficient(std::uint32_t id, std::uint32_t j) {
    if (id < kCauchyIdLimit) return gf256::inv(static_cast<std::uint8_t>(id ^ j));
    const std::uint64_t word = detail::mix64(detail::row_seed(id) ^ (std::uint64_t{j >> 3} * 0xd6e8feb86659fd93ULL));
    return detail::nonzero(word, j & 7);
}

// out[k] = repair_coefficient(id, first + k) for k < count.
inline void repair_row(std::uint32_t id, std::uint32_t first, std::uint32_t count, std::uint8_t* out) {
    if (id < kCauchyIdLimit) {
        for (std::uint32_t k = 0; k < count; ++k) out[k] = gf256::inv(static_cast<std::uint8_t>(id ^ (first + k)));
        return;
    }
    const std::uint64_t seed = detail::row_seed(id);
    std::uint32_t k = 0;
    while (k < count) {
        const std::uint32_t j = first + k;
        const std::uint64_t word = detail::mix64(seed ^ (std::uint64_t{j >> 3} * 0xd6e8feb86659fd93ULL));
        for (unsigned b = j & 7; b < 8 && k < count; ++b, ++k) out[k] = detail::nonzero(word, b);
    }
}

}  // namespace tw::fec
