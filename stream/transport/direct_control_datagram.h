#pragma once
// The "TWC1" direct control datagram: control messages sealed with
// XChaCha20-Poly1305 under one of the two link keys, which are derived from the
// session's input key and the link's epoch with keyed BLAKE2b.
//
//   0..3   "TWC1" (also the associated data)
//   4..27  nonce, 24 random bytes
//   28..   sealed plaintext and its 16-byte tag
//
// Plaintext: type (u8), reserved (u8, 0), sequence number (u32 LE), payload.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::ctl {

inline constexpr std::size_t kLinkKeySize = 32;
inline constexpr std::size_t kLinkLabelSize = 23;
inline constexpr std::size_t kControlNonceSize = 24;
inline constexpr std::size_t kControlTagSize = 16;
inline constexpr std::size_t kControlHeaderSize = 4 + kControlNonceSize;  // magic and nonce
inline constexpr std::size_t kPlainHeaderSize = 6;                        // type, reserved, number
// A datagram is this much longer than its payload.
inline constexpr std::size_t kControlOverhead = kControlHeaderSize + kPlainHeaderSize + kControlTagSize;
inline constexpr std::size_t kMaxControlPayload = 1150;   // what we seal: datagrams of at most 1200 bytes
inline constexpr std::size_t kMinControlDatagram = kControlOverhead;  // 50: an empty payload
inline constexpr std::size_t kMaxControlDatagram = 1264;  // what we accept from the agent

// Labels of the two directions; the agent derives its keys with the same texts.
inline constexpr char kLabelEngineToAgent[kLinkLabelSize + 1] = "TWC1 link engine->agent";
inline constexpr char kLabelAgentToEngine[kLinkLabelSize + 1] = "TWC1 link agent->engine";

enum class ControlType : std::uint8_t {
    reliable = 1,      // engine to agent, number = "cseq"
    ack = 2,           // agent to engine, number = the acknowledged "cseq"
    newest_only = 3,   // both ways, number = the sender's newest-only counter
    probe = 4,         // engine to agent
    probe_answer = 5,  // agent to engine
};

using LinkKey = std::array<std::uint8_t, kLinkKeySize>;

// Keyed BLAKE2b-256 of label (23 bytes) || epoch (u32 LE), keyed with the
// 32-byte input key. False (and `out` zeroed) for a key of another length or
// when the hash fails.
bool derive_link_key(const std::uint8_t* input_key, std::size_t input_key_length,
                     const char (&label)[kLinkLabelSize + 1], std::uint32_t epoch, LinkKey& out);

// Seals one datagram with the given 24-byte nonce. Empty when the payload is
// longer than kMaxControlPayload or the cipher fails.
std::vector<std::uint8_t> seal_control_datagram(const LinkKey& key, std::uint8_t type, std::uint32_t number,
                                                const std::uint8_t* payload, std::size_t payload_length,
                                                const std::uint8_t (&nonce)[kControlNonceSize]);

struct OpenedControl {
    std::uint8_t type = 0;
    std::uint32_t number = 0;
    std::string payload;
};

// Why a datagram was refused (none: it opened).
enum class ControlRefusal : std::uint8_t { none, size, magic, seal, short_plaintext, type };

// Opens one datagram from the agent: 50 to 1264 bytes, the magic, the seal
// under `key`, at least the plaintext header and a type of 1 to 5.
ControlRefusal open_control_datagram(const LinkKey& key, const std::uint8_t* data, std::size_t length,
                                     OpenedControl& out);

}  // namespace tw::ctl
