#include "fec/fountain_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "fec/gf256.h"
#include "fec/gf_region.h"
#include "fec/repair_coefficients.h"

namespace tw::fec {
namespace {

// Source columns handled per pass when the known blocks are folded into the
// repair blocks: bounds the coefficient scratch to rows x this many bytes.
constexpr std::uint32_t kColumnSpan = 1024;

}  // namespace

bool FountainDecoder::init(std::uint64_t message_bytes, std::uint32_t block_bytes) {
    *this = FountainDecoder{};
    const auto layout = BlockLayout::make(message_bytes, block_bytes);
    if (!layout) return false;
    const std::uint64_t total = std::uint64_t{layout->block_count} * layout->block_bytes;
    blocks_.reset(new (std::nothrow) std::uint8_t[total]);
    if (!blocks_) return false;
    layout_ = *layout;
    have_.assign(layout_.block_count, 0);
    return true;
}

FountainDecoder::Result FountainDecoder::decode(std::uint32_t id, const std::uint8_t* data, std::uint32_t bytes) {
    if (!blocks_ || data == nullptr) return Result::InvalidInput;
    const std::uint32_t n = layout_.block_count;
    const std::uint32_t b = layout_.block_bytes;
    if (id < n) {
        const std::uint32_t want = layout_.source_bytes(id);
        if (bytes != want && !(id + 1 == n && bytes == b)) return Result::InvalidInput;
        if (solved_) return Result::Success;
        if (have_[id]) return Result::NeedMore;
        std::uint8_t* dst = blocks_.get() + std::uint64_t{id} * b;
        std::memcpy(dst, data, want);
        if (want < b) std::memset(dst + want, 0, b - want);
        have_[id] = 1;
        ++have_count_;
        if (have_count_ == n) {
            solved_ = true;
            return Result::Success;
        }
        // The block's column leaves the system; the echelon form is rebuilt when next needed.
        basis_valid_ = false;
        return check_solvable();
    }
    if (bytes != b) return Result::InvalidInput;
    if (solved_) return Result::Success;
    if (!seen_repairs_.insert(id).second) return Result::NeedMore;
    RepairRow row;
    row.id = id;
    row.data.reset(new std::uint8_t[b]);
    std::memcpy(row.data.get(), data, b);
    rows_.push_back(std::move(row));
    if (basis_valid_) {
        if (!reduce_into_basis(id)) {
            rows_.pop_back();  // adds nothing the kept rows do not already say
            return Result::NeedMore;
        }
        if (pivots_.size() == missing_.size()) {
            solved_ = true;
            return Result::Success;
        }
        return Result::NeedMore;
    }
    return check_solvable();
}

FountainDecoder::Result FountainDecoder::check_solvable() {
    if (std::uint64_t{have_count_} + rows_.size() < layout_.block_count) return Result::NeedMore;
    if (!basis_valid_) rebuild_basis();
    if (pivots_.size() == missing_.size()) {
        solved_ = true;
        return Result::Success;
    }
    return Result::NeedMore;
}

void FountainDecoder::rebuild_basis() {
    missing_.clear();
    for (std::uint32_t j = 0; j < layout_.block_count; ++j)
        if (!have_[j]) missing_.push_back(j);
    echelon_.clear();
    pivots_.clear();
    basis_valid_ = true;
    std::vector<RepairRow> kept;
    kept.reserve(std::min(rows_.size(), missing_.size()));
    for (auto& row : rows_) {
        if (pivots_.size() == missing_.size()) break;  // every further row is redundant
        if (reduce_into_basis(row.id)) kept.push_back(std::move(row));
    }
    rows_ = std::move(kept);
}

// Reduces the coefficient row of repair block id against the echelon rows;
// when something is left, it becomes a new echelon row (true).
bool FountainDecoder::reduce_into_basis(std::uint32_t id) {
    const std::size_t m = missing_.size();
    scratch_.resize(m);
    std::uint8_t* v = scratch_.data();
    for (std::size_t k = 0; k < m; ++k) v[k] = repair_coefficient(id, missing_[k]);
    for (std::size_t r = 0; r < pivots_.size(); ++r) {
        const std::uint8_t f = v[pivots_[r]];
        if (f != 0) region_mul_add(v, echelon_.data() + r * m, f, m);
    }
    std::size_t p = 0;
    while (p < m && v[p] == 0) ++p;
    if (p == m) return false;
    region_scale(v, gf256::inv(v[p]), m);
    echelon_.insert(echelon_.end(), v, v + m);
    pivots_.push_back(static_cast<std::uint32_t>(p));
    return true;
}

FountainDecoder::Result FountainDecoder::recover(std::uint8_t* out, std::uint64_t out_bytes) {
    if (!blocks_ || out == nullptr || out_bytes < layout_.message_bytes) return Result::InvalidInput;
    if (!solved_) return Result::NeedMore;
    if (!recovered_) {
        if (!solve_missing()) return Result::Error;
        recovered_ = true;
    }
    std::memcpy(out, blocks_.get(), layout_.message_bytes);
    return Result::Success;
}

// Rebuilds the missing source blocks from the m kept repair blocks:
// fold the known source blocks into the repair blocks, then multiply by the
// inverse of the m x m coefficient matrix over the missing columns.
bool FountainDecoder::solve_missing() {
    const std::size_t m = missing_.size();
    if (m == 0 || have_count_ == layout_.block_count) return true;
    if (rows_.size() != m) return false;
    const std::uint32_t n = layout_.block_count;
    const std::size_t b = layout_.block_bytes;

    // [A | I] with A[i][k] = coefficient of missing column k in kept row i.
    const std::size_t w = 2 * m;
    std::vector<std::uint8_t> aug(m * w, 0);
    for (std::size_t i = 0; i < m; ++i) {
        std::uint8_t* row = aug.data() + i * w;
        for (std::size_t k = 0; k < m; ++k) row[k] = repair_coefficient(rows_[i].id, missing_[k]);
        row[m + i] = 1;
    }
    for (std::size_t k = 0; k < m; ++k) {
        std::size_t p = k;
        while (p < m && aug[p * w + k] == 0) ++p;
        if (p == m) return false;
        if (p != k) std::swap_ranges(aug.begin() + p * w, aug.begin() + (p + 1) * w, aug.begin() + k * w);
        std::uint8_t* pivot_row = aug.data() + k * w;
        region_scale(pivot_row + k, gf256::inv(pivot_row[k]), w - k);
        for (std::size_t r = 0; r < m; ++r) {
            if (r == k) continue;
            std::uint8_t* row = aug.data() + r * w;
            const std::uint8_t f = row[k];
            if (f != 0) region_mul_add(row + k, pivot_row + k, f, w - k);
        }
    }

    // Repair block i := repair block i + sum over received j of c(id_i, j) * block j.
    std::vector<std::uint8_t*> rhs(m);
    for (std::size_t i = 0; i < m; ++i) rhs[i] = rows_[i].data.get();
    std::vector<std::uint8_t> span_coeffs(m * kColumnSpan);
    std::vector<std::uint8_t> row_coeffs(kColumnSpan);
    std::vector<const std::uint8_t*> srcs;
    srcs.reserve(kColumnSpan);
    for (std::uint32_t c0 = 0; c0 < n; c0 += kColumnSpan) {
        const std::uint32_t span = std::min<std::uint32_t>(kColumnSpan, n - c0);
        srcs.clear();
        for (std::uint32_t j = c0; j < c0 + span; ++j)
            if (have_[j]) srcs.push_back(blocks_.get() + std::uint64_t{j} * b);
        if (srcs.empty()) continue;
        const std::size_t known = srcs.size();
        for (std::size_t i = 0; i < m; ++i) {
            repair_row(rows_[i].id, c0, span, row_coeffs.data());
            std::uint8_t* dst = span_coeffs.data() + i * known;
            for (std::uint32_t k = 0; k < span; ++k)
                if (have_[c0 + k]) *dst++ = row_coeffs[k];
        }
        region_dot_add(span_coeffs.data(), known, m, known, srcs.data(), rhs.data(), b);
    }

    // Missing block k := sum over i of inverse[k][i] * folded repair block i.
    std::vector<std::uint8_t*> targets(m);
    for (std::size_t k = 0; k < m; ++k) {
        targets[k] = blocks_.get() + std::uint64_t{missing_[k]} * b;
        std::memset(targets[k], 0, b);
    }
    std::vector<const std::uint8_t*> folded(rhs.begin(), rhs.end());
    region_dot_add(aug.data() + m, w, m, m, folded.data(), targets.data(), b);
    for (std::uint32_t j : missing_) have_[j] = 1;
    have_count_ = n;
    return true;
}

}  // namespace tw::fec
