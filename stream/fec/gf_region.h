#pragma once
// Region arithmetic over GF(2^8): the byte work of the fountain code.
//
// Two back ends: ISA-L's SIMD kernels (SSE/AVX/AVX2/AVX-512, picked by ISA-L at
// run time from the CPU's features) when the build found ISA-L, and a portable
// table-driven loop otherwise. The choice is made once per process on first use
// and can be changed (tests and benchmarks compare the two).
#include <cstddef>
#include <cstdint>

namespace tw::fec {

enum class RegionBackend { Portable, Isal };

// The back end in use; the first call picks ISA-L when it was built in, unless
// TW_FEC_REGION=portable is set in the environment.
RegionBackend region_backend();
// False (and nothing changes) when the requested back end is not built in.
bool set_region_backend(RegionBackend backend);
bool region_isal_built_in();
const char* region_backend_name(RegionBackend backend);

// dst ^= c * src, len bytes.
void region_mul_add(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t len);

// dst = c * dst, len bytes.
void region_scale(std::uint8_t* dst, std::uint8_t c, std::size_t len);

// dst ^= src, len bytes.
void region_xor(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);

// For every row r < rows: dsts[r] ^= sum over c < cols of coeffs[r * coeff_stride + c] * srcs[c],
// each region len bytes. No destination may overlap a source.
void region_dot_add(const std::uint8_t* coeffs, std::size_t coeff_stride, std::size_t rows, std::size_t cols,
                    const std::uint8_t* const* srcs, std::uint8_t* const* dsts, std::size_t len);

}  // namespace tw::fec
