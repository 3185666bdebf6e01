#pragma once
// Result codes of the decoder-transform layer. The values are the Windows
// result numbers, because the decoder's log lines print them as "0x{:08x}" and
// a maintainer reads them against the platform's documentation.
#include <cstdint>

namespace tw::mf {

enum class Result : std::int32_t {
    ok = 0,
    false_ = 1,  // success, but nothing done
    not_impl = static_cast<std::int32_t>(0x80004001u),
    no_interface = static_cast<std::int32_t>(0x80004002u),
    pointer = static_cast<std::int32_t>(0x80004003u),
    fail = static_cast<std::int32_t>(0x80004005u),
    unexpected = static_cast<std::int32_t>(0x8000FFFFu),
    out_of_memory = static_cast<std::int32_t>(0x8007000Eu),
    invalid_arg = static_cast<std::int32_t>(0x80070057u),
    invalid_stream_number = static_cast<std::int32_t>(0xC00D36B3u),
    invalid_media_type = static_cast<std::int32_t>(0xC00D36B4u),
    not_accepting = static_cast<std::int32_t>(0xC00D36B5u),
    no_more_types = static_cast<std::int32_t>(0xC00D36B9u),
    attribute_not_found = static_cast<std::int32_t>(0xC00D36E6u),
    multiple_begin = static_cast<std::int32_t>(0xC00D36FAu),
    shutdown = static_cast<std::int32_t>(0xC00D3E85u),
    transform_type_not_set = static_cast<std::int32_t>(0xC00D6D60u),
    transform_stream_change = static_cast<std::int32_t>(0xC00D6D61u),
    transform_need_more_input = static_cast<std::int32_t>(0xC00D6D72u),
    transform_async_locked = static_cast<std::int32_t>(0xC00D6D77u),
};

inline constexpr bool failed(Result r) { return static_cast<std::int32_t>(r) < 0; }
inline constexpr bool succeeded(Result r) { return static_cast<std::int32_t>(r) >= 0; }
// The number as log lines print it.
inline constexpr std::uint32_t code(Result r) { return static_cast<std::uint32_t>(r); }

}  // namespace tw::mf
