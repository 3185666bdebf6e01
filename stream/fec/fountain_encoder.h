#pragma once
// The sending side of the fountain code: source blocks are the message itself
// (systematic), repair blocks are GF(2^8) combinations of all source blocks
// (see repair_coefficients.h). Used by the agent simulator and the tests.
#include <cstdint>
#include <memory>

#include "fec/block_layout.h"

namespace tw::fec {

class FountainEncoder {
public:
    // False when the message does not give 2 to 64000 blocks. Copies the message.
    bool init(const std::uint8_t* message, std::uint64_t message_bytes, std::uint32_t block_bytes);

    // Writes block id into out: a source block (id < N; the last one may be
    // shorter) or a repair block (id >= N, always block bytes). Returns the
    // number of bytes written, 0 when out is too small or not initialised.
    // Safe to call from several threads at once.
    std::uint32_t encode(std::uint32_t id, std::uint8_t* out, std::uint32_t out_bytes) const;

    const BlockLayout& layout() const { return layout_; }

private:
    BlockLayout layout_{};
    std::unique_ptr<std::uint8_t[]> blocks_;  // N whole blocks, the last zero padded
};

}  // namespace tw::fec
