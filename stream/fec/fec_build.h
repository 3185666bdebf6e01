#pragma once
// Which fountain code the build links: ours (any N received blocks with ids
// below 256 recover the message) or an installed library (-DTW_FEC=system),
// whose recovery at exactly N blocks is only likely. Tests that count on the
// first guarantee skip themselves with the second.
namespace tw::fec {

#if defined(TW_FEC_SYSTEM)
inline constexpr bool kOwnFountainCode = false;
#else
inline constexpr bool kOwnFountainCode = true;
#endif

}  // namespace tw::fec
