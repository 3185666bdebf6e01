/*
 * Turns NAT kinds into texts and back through one table indexed by the enum value, so the table's
 * order must follow NatKind.
 */
#include "transport/nat_profile.h"

#include <array>

namespace tw {
namespace {
constexpr std::array<std::string_view, 6> kNames = {"unknown", "eim", "adm", "pdm-seq", "pdm-pba", "pdm-rand"};
}

std::string_view nat_kind_name(std::uint8_t kind) {
    return kind < kNames.size() ? kNames[kind] : kNames[0];
}

NatKind nat_kind_from_name(std::string_view text) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == text) return static_cast<NatKind>(i);
    }
    return NatKind::Unknown;
}

}  // namespace tw
