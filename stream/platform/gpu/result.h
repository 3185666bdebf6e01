#pragma once
// Result codes of the GPU layer, numbered as the platform's graphics results,
// since the renderer's log lines print them as "0x{:08x}".
#include <cstdint>

namespace tw::gpu {

enum class Result : std::int32_t {
    ok = 0,
    not_impl = static_cast<std::int32_t>(0x80004001u),
    fail = static_cast<std::int32_t>(0x80004005u),
    out_of_memory = static_cast<std::int32_t>(0x8007000Eu),
    invalid_arg = static_cast<std::int32_t>(0x80070057u),
    invalid_call = static_cast<std::int32_t>(0x887A0001u),
    not_found = static_cast<std::int32_t>(0x887A0002u),
    unsupported = static_cast<std::int32_t>(0x887A0004u),
    device_removed = static_cast<std::int32_t>(0x887A0005u),
    device_reset = static_cast<std::int32_t>(0x887A0007u),
};

inline constexpr bool failed(Result r) { return static_cast<std::int32_t>(r) < 0; }
inline constexpr bool succeeded(Result r) { return static_cast<std::int32_t>(r) >= 0; }
inline constexpr std::uint32_t code(Result r) { return static_cast<std::uint32_t>(r); }

}  // namespace tw::gpu
