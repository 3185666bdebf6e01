#pragma once
// The receiving side of the fountain code.
//
// decode() takes blocks one at a time and answers NeedMore until the blocks it
// holds determine the whole message; the check is a rank test on a small
// coefficient matrix (rows: received repair blocks, columns: missing source
// blocks), kept in echelon form as repair blocks arrive. recover() does the
// byte work: only the missing source blocks are solved for, so the cost grows
// with (missing blocks)^2 x block size plus (missing x received sources) x
// block size, not with the cube of the message's block count.
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "fec/block_layout.h"

namespace tw::fec {

class FountainDecoder {
public:
    enum class Result { Success, NeedMore, InvalidInput, Error };

    // False when the message does not give 2 to 64000 blocks.
    bool init(std::uint64_t message_bytes, std::uint32_t block_bytes);

    // One block: a source block (id < N) carries source_bytes(id) bytes (the
    // last one may also be given whole), a repair block (id >= N) exactly
    // block bytes. A block id seen before is ignored. Success once the message
    // can be recovered (and for every call after that), NeedMore before.
    Result decode(std::uint32_t id, const std::uint8_t* data, std::uint32_t bytes);

    // Writes the message (message bytes) into out, which must hold at least
    // that many bytes. NeedMore before decode() reported success.
    Result recover(std::uint8_t* out, std::uint64_t out_bytes);

    bool solved() const { return solved_; }
    const BlockLayout& layout() const { return layout_; }
    // Source blocks not received (and not yet rebuilt).
    std::uint32_t missing_sources() const { return layout_.block_count - have_count_; }

private:
    struct RepairRow {
        std::uint32_t id = 0;
        std::unique_ptr<std::uint8_t[]> data;  // block bytes
    };

    Result check_solvable();
    void rebuild_basis();
    bool reduce_into_basis(std::uint32_t id);
    bool solve_missing();

    BlockLayout layout_{};
    std::unique_ptr<std::uint8_t[]> blocks_;  // N whole blocks; a block is valid once received or rebuilt
    std::vector<std::uint8_t> have_;
    std::uint32_t have_count_ = 0;
    std::vector<RepairRow> rows_;  // repair blocks not (yet) known to be redundant
    std::unordered_set<std::uint32_t> seen_repairs_;

    // Echelon form of rows_ over the missing source columns; valid until a
    // missing source block arrives (its column then leaves the system).
    bool basis_valid_ = false;
    std::vector<std::uint32_t> missing_;   // missing source ids, in order
    std::vector<std::uint8_t> echelon_;    // rank rows of missing_.size() coefficients
    std::vector<std::uint32_t> pivots_;    // pivot column of each echelon row
    std::vector<std::uint8_t> scratch_;    // one row being reduced

    bool solved_ = false;
    bool recovered_ = false;
};

}  // namespace tw::fec
