#pragma once
// Test helper: a 4:2:0 picture whose rows are packed tight (luma rows exactly
// as wide as the picture, chroma rows half as wide, as a decoder may hand them
// over), laid out as Device::read_texture gives it back. Its bytes follow no
// row length, so rows read or written skewed show as wrong bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gpu/device.h"

namespace tw::gpu::test {

// `count` bytes with no period a row length could match.
inline std::vector<std::uint8_t> patterned_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(i) * 2654435761u) >> 24);
    }
    return bytes;
}

inline std::vector<std::uint8_t> packed_picture(std::uint32_t width, std::uint32_t height) {
    return patterned_bytes(std::size_t{width} * height + 2 * std::size_t{width / 2} * (height / 2));
}

// Writes `bytes` (from packed_picture) into an NV12 or I420 texture of its
// size, at once or queued.
inline Result write_packed(Device& device, const TexturePtr& texture, const std::vector<std::uint8_t>& bytes,
                           bool queued) {
    const std::size_t w = texture->desc().width, h = texture->desc().height;
    const std::uint8_t* y = bytes.data();
    const std::uint8_t* c1 = y + w * h;
    const std::uint8_t* c2 = c1 + (w / 2) * (h / 2);
    if (texture->desc().format == Format::nv12) {
        // The interleaved chroma rows are w/2 pairs of bytes: as wide as a luma row.
        return queued ? device.queue_write_nv12(texture, y, w, c1, w, nullptr)
                      : device.write_nv12(*texture, y, w, c1, w);
    }
    return queued ? device.queue_write_i420(texture, y, w, c1, w / 2, c2, w / 2, nullptr)
                  : device.write_i420(*texture, y, w, c1, w / 2, c2, w / 2);
}

// Bytes in which two pictures of one size differ (all of them when the sizes differ).
inline std::size_t differing_bytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return a.size() > b.size() ? a.size() : b.size();
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i] ? 1 : 0;
    return n;
}

}  // namespace tw::gpu::test
