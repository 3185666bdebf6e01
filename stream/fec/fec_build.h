#pragma once
// Which fountain code the build links: ours (the default) or an installed
// Wirehair library (-DTW_FEC=system), and whether a session may repair the
// agent's fountain blocks with it.
namespace tw::fec {

#if defined(TW_FEC_SYSTEM)
inline constexpr bool kOwnFountainCode = false;
#else
inline constexpr bool kOwnFountainCode = true;
#endif

// Our repair blocks are not the library's: decoding an agent's blocks with the
// other code "succeeds" with wrong bytes. So the agent's fountain blocks are
// repaired only with the library itself, or when the session was told that
// the agent encodes with our code (TW_AGENT_FEC=own: the simulators).
constexpr bool fountain_repair_usable(bool agent_uses_own_code) { return !kOwnFountainCode || agent_uses_own_code; }

}  // namespace tw::fec
