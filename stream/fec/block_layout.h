#pragma once
// How a message is cut into blocks: N = ceil(message bytes / block bytes)
// blocks of block bytes each; the last one may be shorter (final bytes) and is
// treated as zero padded to a whole block by the code.
#include <cstdint>
#include <optional>

namespace tw::fec {

inline constexpr std::uint32_t kMinBlocks = 2;
inline constexpr std::uint32_t kMaxBlocks = 64000;

struct BlockLayout {
    std::uint64_t message_bytes = 0;
    std::uint32_t block_bytes = 0;
    std::uint32_t block_count = 0;
    std::uint32_t final_bytes = 0;

    // Bytes block id carries as a source block (repair blocks are always whole).
    std::uint32_t source_bytes(std::uint32_t id) const { return id + 1 == block_count ? final_bytes : block_bytes; }

    // Nothing when the message does not give 2 to 64000 blocks.
    static std::optional<BlockLayout> make(std::uint64_t message_bytes, std::uint32_t block_bytes) {
        if (message_bytes == 0 || block_bytes == 0) return std::nullopt;
        const std::uint64_t n = (message_bytes + block_bytes - 1) / block_bytes;
        if (n < kMinBlocks || n > kMaxBlocks) return std::nullopt;
        BlockLayout l;
        l.message_bytes = message_bytes;
        l.block_bytes = block_bytes;
        l.block_count = static_cast<std::uint32_t>(n);
        l.final_bytes = static_cast<std::uint32_t>(message_bytes - (n - 1) * block_bytes);
        return l;
    }
};

}  // namespace tw::fec
