/*
 * Keeps a zero-padded copy of a message and produces any block of it by id. init() sets the layout
 * and fills the buffer; encode() then copies a source block straight out, or sums all source
 * blocks times their repair_row() coefficients. encode() changes no member, so ids may be asked
 * for in any order.
 */
#include "fec/fountain_encoder.h"

#include <cstring>
#include <new>
#include <vector>

#include "fec/gf_region.h"
#include "fec/repair_coefficients.h"

namespace tw::fec {

bool FountainEncoder::init(const std::uint8_t* message, std::uint64_t message_bytes, std::uint32_t block_bytes) {
    // Old state goes first, so a failed second init() leaves encode() returning 0 rather than
    // serving the earlier message.
    blocks_.reset();
    layout_ = {};
    if (message == nullptr) return false;
    const auto layout = BlockLayout::make(message_bytes, block_bytes);
    if (!layout) return false;
    const std::uint64_t total = std::uint64_t{layout->block_count} * layout->block_bytes;
    blocks_.reset(new (std::nothrow) std::uint8_t[total]);
    if (!blocks_) return false;
    std::memcpy(blocks_.get(), message, message_bytes);
    std::memset(blocks_.get() + message_bytes, 0, total - message_bytes);
    layout_ = *layout;
    return true;
}

std::uint32_t FountainEncoder::encode(std::uint32_t id, std::uint8_t* out, std::uint32_t out_bytes) const {
    if (!blocks_ || out == nullptr) return 0;
    const std::uint32_t n = layout_.block_count;
    const std::uint32_t b = layout_.block_bytes;
    if (id < n) {
        const std::uint32_t bytes = layout_.source_bytes(id);
        if (out_bytes < bytes) return 0;
        std::memcpy(out, blocks_.get() + std::uint64_t{id} * b, bytes);
        return bytes;
    }
    if (out_bytes < b) return 0;
    std::vector<std::uint8_t> row(n);
    repair_row(id, 0, n, row.data());
    std::vector<const std::uint8_t*> srcs(n);
    for (std::uint32_t j = 0; j < n; ++j) srcs[j] = blocks_.get() + std::uint64_t{j} * b;
    // region_dot_add() adds into its destination, so old bytes in out must be cleared.
    std::memset(out, 0, b);
    std::uint8_t* dst = out;
    region_dot_add(row.data(), n, 1, n, srcs.data(), &dst, b);
    return b;
}

}  // namespace tw::fec
