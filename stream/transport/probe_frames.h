#pragma once
// The 12-byte probe frames of the direct path: a 4-byte magic and the probe
// token (the first 8 bytes of the stream's session key).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tw {

inline constexpr std::size_t kProbeFrameSize = 12;
inline constexpr std::size_t kProbeTokenSize = 8;
inline constexpr char kProbeMagic[4] = {'T', 'W', 'P', '1'};         // the engine's probe; echoed unchanged
inline constexpr char kCheckMagic[4] = {'T', 'W', 'K', '1'};         // the agent's check and our answer
inline constexpr char kConfirmMagic[4] = {'T', 'W', 'P', '2'};       // coordinated fallback confirmation
inline constexpr char kControlMagic[4] = {'T', 'W', 'C', '1'};       // direct control datagrams

enum class ProbeReply { None, Echo, Check };

// A 12-byte datagram carrying the token after "TWP1" (echo) or "TWK1" (check).
inline ProbeReply classify_probe_reply(const std::uint8_t* data, std::size_t length, const std::uint8_t* token) {
    if (data == nullptr || token == nullptr || length != kProbeFrameSize) return ProbeReply::None;
    if (std::memcmp(data + 4, token, kProbeTokenSize) != 0) return ProbeReply::None;
    if (std::memcmp(data, kProbeMagic, 4) == 0) return ProbeReply::Echo;
    if (std::memcmp(data, kCheckMagic, 4) == 0) return ProbeReply::Check;
    return ProbeReply::None;
}

inline std::array<std::uint8_t, kProbeFrameSize> make_probe_frame(const char (&magic)[4], const std::uint8_t* token) {
    std::array<std::uint8_t, kProbeFrameSize> f{};
    std::memcpy(f.data(), magic, 4);
    std::memcpy(f.data() + 4, token, kProbeTokenSize);
    return f;
}

}  // namespace tw
