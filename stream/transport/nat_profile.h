#pragma once
// How a NAT maps ports: measured for our own media socket, and received from
// the service for the agent's direct candidate.
#include <cstdint>
#include <string_view>

namespace tw {

enum class NatKind : std::uint8_t {
    Unknown = 0,
    Eim = 1,      // endpoint-independent mapping
    Adm = 2,      // address-dependent mapping (only ever received from the agent)
    PdmSeq = 3,   // port-dependent, sequential ports (step 1..32)
    PdmPba = 4,   // port-dependent, within a port block (step 33..2048)
    PdmRand = 5,  // port-dependent, random ports (step above 2048)
};

struct NatProfile {
    std::uint8_t kind = 0;        // a NatKind value
    std::uint8_t delta = 1;       // port step per new destination (1 when not measured)
    std::uint16_t minimum = 0;    // lowest public port seen
    std::uint16_t maximum = 0;    // highest public port seen
    std::uint16_t base = 0;       // public port of the first sample
    std::uint8_t confidence = 0;  // 0 nothing, 1 one sample (or incomparable), 2 two comparable samples

    bool operator==(const NatProfile&) const = default;
};

// "unknown", "eim", "adm", "pdm-seq", "pdm-pba", "pdm-rand"; any other value is "unknown".
std::string_view nat_kind_name(std::uint8_t kind);

// The kind for one of the texts above; anything else is NatKind::Unknown.
NatKind nat_kind_from_name(std::string_view text);

}  // namespace tw
