/*
 * Multiplies byte regions by GF(2^8) constants and XORs the products into destinations, for one
 * source or for a coefficient matrix over many. region_mul_add() and region_dot_add() drop the
 * empty cases, then ask region_backend() whether the ISA-L or the portable code does the work. The
 * ISA-L code hands pieces too short for its kernels to the portable loops. The only mutable state
 * shared between calls is the atomic back end choice, where -1 means not chosen yet.
 */
#include "fec/gf_region.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "fec/gf256.h"

#if defined(TW_FEC_HAVE_ISAL)
#include <isa-l/erasure_code.h>
#endif

namespace tw::fec {
namespace {

std::atomic<int> g_backend{-1};

// Only the exact value "portable" turns ISA-L off; an unset or different value keeps it.
RegionBackend pick_default_backend() {
#if defined(TW_FEC_HAVE_ISAL)
    const char* env = std::getenv("TW_FEC_REGION");
    if (env != nullptr && std::strcmp(env, "portable") == 0) return RegionBackend::Portable;
    return RegionBackend::Isal;
#else
    return RegionBackend::Portable;
#endif
}

// c == 1 is the identity, so that case becomes a plain XOR, eight bytes at a time; other non-zero
// constants cost one table lookup per byte.
void portable_mul_add(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t len) {
    if (c == 0) return;
    if (c == 1) {
        region_xor(dst, src, len);
        return;
    }
    const auto& row = gf256::product_row(c);
    for (std::size_t i = 0; i < len; ++i) dst[i] ^= row[src[i]];
}

void portable_dot_add(const std::uint8_t* coeffs, std::size_t stride, std::size_t rows, std::size_t cols,
                      const std::uint8_t* const* srcs, std::uint8_t* const* dsts, std::size_t len) {
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) portable_mul_add(dsts[r], srcs[c], coeffs[r * stride + c], len);
}

#if defined(TW_FEC_HAVE_ISAL)
// ISA-L's split tables: c times each low nibble, then c times each high nibble.
using NibbleTable = std::array<std::uint8_t, 32>;
// A byte is its low nibble XOR its high part, and multiplication distributes over XOR, so two
// 16-entry lookups give any product. For c = 2 and byte 0x95, entry 5 is 0x0A, entry 16 + 9 is 2 *
// 0x90 = 0x3D, and 0x0A ^ 0x3D = 0x37 = 2 * 0x95.
constexpr std::array<NibbleTable, 256> make_nibble_tables() {
    std::array<NibbleTable, 256> t{};
    for (unsigned c = 0; c < 256; ++c)
        for (unsigned i = 0; i < 16; ++i) {
            t[c][i] = gf256::mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(i));
            t[c][16 + i] = gf256::mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(i << 4));
        }
    return t;
}
constexpr std::array<NibbleTable, 256> kNibbleTables = make_nibble_tables();

// Below this length the SIMD kernels have nothing to gain (and some need a full vector).
constexpr std::size_t kIsalMinLen = 64;
// Largest piece handed to ISA-L in one call (its lengths are int).
constexpr std::size_t kIsalMaxPiece = std::size_t{1} << 30;
// Sources per table set and destinations per multiply-add pass: 6 x 32 tables
// (6 KiB) stay in L1 while each source updates six destinations at once.
constexpr std::size_t kColChunk = 32;
constexpr std::size_t kRowGroup = 6;

void isal_mul_add(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t len) {
    auto* table = const_cast<std::uint8_t*>(kNibbleTables[c].data());
    for (std::size_t off = 0; off < len; off += kIsalMaxPiece) {
        const std::size_t piece = std::min(kIsalMaxPiece, len - off);
        if (piece < kIsalMinLen) {
            portable_mul_add(dst + off, src + off, c, piece);
            continue;
        }
        gf_vect_mad(static_cast<int>(piece), 1, 0, table, const_cast<std::uint8_t*>(src + off), dst + off);
    }
}

// Works through the matrix in tiles of up to 6 rows by 32 columns: 13 rows by 70 columns become
// row groups of 6, 6 and 1 within column chunks of 32, 32 and 6. offset applies to sources and
// destinations alike; the caller keeps len between kIsalMinLen and kIsalMaxPiece.
void isal_dot_add_piece(const std::uint8_t* coeffs, std::size_t stride, std::size_t rows, std::size_t cols,
                        const std::uint8_t* const* srcs, std::uint8_t* const* dsts, std::size_t offset,
                        std::size_t len) {
    alignas(64) std::uint8_t tables[kRowGroup * kColChunk * 32];
    std::uint8_t* out[kRowGroup];
    for (std::size_t c0 = 0; c0 < cols; c0 += kColChunk) {
        const std::size_t cn = std::min(kColChunk, cols - c0);
        for (std::size_t r0 = 0; r0 < rows; r0 += kRowGroup) {
            const std::size_t rn = std::min(kRowGroup, rows - r0);
            for (std::size_t r = 0; r < rn; ++r) {
                out[r] = dsts[r0 + r] + offset;
                const std::uint8_t* row = coeffs + (r0 + r) * stride + c0;
                // Tables are packed by cn, the source count passed to ISA-L, not by kColChunk:
                // with cn = 6, row 1 column 2 sits at (6 + 2) * 32 = 256.
                for (std::size_t k = 0; k < cn; ++k)
                    std::memcpy(tables + (r * cn + k) * 32, kNibbleTables[row[k]].data(), 32);
            }
            for (std::size_t k = 0; k < cn; ++k) {
                // One non-zero coefficient in the group is enough to need this source; rows with a
                // zero there have all-zero tables, so the update leaves them unchanged.
                bool any = false;
                for (std::size_t r = 0; r < rn && !any; ++r) any = coeffs[(r0 + r) * stride + c0 + k] != 0;
                if (!any) continue;
                ec_encode_data_update(static_cast<int>(len), static_cast<int>(cn), static_cast<int>(rn),
                                      static_cast<int>(k), tables,
                                      const_cast<std::uint8_t*>(srcs[c0 + k] + offset), out);
            }
        }
    }
}

void isal_dot_add(const std::uint8_t* coeffs, std::size_t stride, std::size_t rows, std::size_t cols,
                  const std::uint8_t* const* srcs, std::uint8_t* const* dsts, std::size_t len) {
    if (len < kIsalMinLen) {
        portable_dot_add(coeffs, stride, rows, cols, srcs, dsts, len);
        return;
    }
    for (std::size_t off = 0; off < len; off += kIsalMaxPiece) {
        const std::size_t piece = std::min(kIsalMaxPiece, len - off);
        if (piece < kIsalMinLen) {
            // A short tail after a full piece: shift the pointers by hand.
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t c = 0; c < cols; ++c)
                    portable_mul_add(dsts[r] + off, srcs[c] + off, coeffs[r * stride + c], piece);
            continue;
        }
        isal_dot_add_piece(coeffs, stride, rows, cols, srcs, dsts, off, piece);
    }
}
#endif

}  // namespace

bool region_isal_built_in() {
#if defined(TW_FEC_HAVE_ISAL)
    return true;
#else
    return false;
#endif
}

RegionBackend region_backend() {
    int b = g_backend.load(std::memory_order_acquire);
    if (b < 0) {
        const int picked = static_cast<int>(pick_default_backend());
        // Replaces only -1, so a choice stored meanwhile by another thread or by
        // set_region_backend() stands. The reload is needed because a successful exchange leaves b
        // at -1.
        g_backend.compare_exchange_strong(b, picked, std::memory_order_acq_rel);
        b = g_backend.load(std::memory_order_acquire);
    }
    return static_cast<RegionBackend>(b);
}

bool set_region_backend(RegionBackend backend) {
    if (backend == RegionBackend::Isal && !region_isal_built_in()) return false;
    g_backend.store(static_cast<int>(backend), std::memory_order_release);
    return true;
}

const char* region_backend_name(RegionBackend backend) {
    return backend == RegionBackend::Isal ? "isa-l" : "portable";
}

void region_xor(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    std::size_t i = 0;
    // memcpy allows regions of any alignment, and XOR treats each byte alone, so byte order does
    // not matter. 17 bytes take two words and one tail byte.
    for (; i + 8 <= len; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < len; ++i) dst[i] ^= src[i];
}

void region_scale(std::uint8_t* dst, std::uint8_t c, std::size_t len) {
    if (c == 1 || len == 0) return;
    if (c == 0) {
        std::memset(dst, 0, len);
        return;
    }
    const auto& row = gf256::product_row(c);
    for (std::size_t i = 0; i < len; ++i) dst[i] = row[dst[i]];
}

void region_mul_add(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t len) {
    if (c == 0 || len == 0) return;
#if defined(TW_FEC_HAVE_ISAL)
    // c == 1 bypasses ISA-L because portable_mul_add() turns it into region_xor().
    if (c != 1 && region_backend() == RegionBackend::Isal) {
        isal_mul_add(dst, src, c, len);
        return;
    }
#endif
    portable_mul_add(dst, src, c, len);
}

// Adds to what the destinations already hold, so a caller wanting the bare sum zeroes them first;
// with no columns they stay as they were.
void region_dot_add(const std::uint8_t* coeffs, std::size_t coeff_stride, std::size_t rows, std::size_t cols,
                    const std::uint8_t* const* srcs, std::uint8_t* const* dsts, std::size_t len) {
    if (rows == 0 || cols == 0 || len == 0) return;
#if defined(TW_FEC_HAVE_ISAL)
    if (region_backend() == RegionBackend::Isal) {
        isal_dot_add(coeffs, coeff_stride, rows, cols, srcs, dsts, len);
        return;
    }
#endif
    portable_dot_add(coeffs, coeff_stride, rows, cols, srcs, dsts, len);
}

}  // namespace tw::fec
