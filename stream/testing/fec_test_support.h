/*
 * Builds random messages, encodes them block by block with Wirehair and checks that a chosen list
 * of block ids brings the message back. loss_pattern() and distinct_ids() make such lists, and
 * feed_and_recover() encodes the listed blocks from an EncodedMessage and feeds them to a new
 * decoder. Randomness comes from the caller's generator, so a fixed seed and the same order of
 * calls repeat a case.
 */
#pragma once
// Helpers of the fountain-code tests: a message with its encoder, and a
// decoder fed a list of block ids.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include <wirehair/wirehair.h>

namespace tw::fec::testing {

struct EncodedMessage {
    std::vector<std::uint8_t> message;
    std::uint32_t block_bytes = 0;
    std::uint32_t block_count = 0;
    WirehairCodec encoder = nullptr;

    EncodedMessage(std::mt19937& rng, std::uint64_t bytes, std::uint32_t block) : message(bytes), block_bytes(block) {
        for (auto& b : message) b = static_cast<std::uint8_t>(rng());
        // Rounds up, so a partial last block counts: 1000 bytes in blocks of 300 give 1299 / 300 =
        // 4. The block size must not be zero.
        block_count = static_cast<std::uint32_t>((bytes + block - 1) / block);
        encoder = wirehair_encoder_create(nullptr, message.data(), bytes, block);
    }
    ~EncodedMessage() { wirehair_free(encoder); }
    // The destructor frees the codec handle, so a copy would free it twice.
    EncodedMessage(const EncodedMessage&) = delete;
    EncodedMessage& operator=(const EncodedMessage&) = delete;

    std::vector<std::uint8_t> block(std::uint32_t id) const {
        std::vector<std::uint8_t> out(block_bytes);
        std::uint32_t written = 0;
        EXPECT_EQ(wirehair_encode(encoder, id, out.data(), block_bytes, &written), Wirehair_Success) << "block " << id;
        // The last source block can be shorter than block_bytes: with 1000 bytes in blocks of 300,
        // block 3 holds 100. Trimming gives the decoder the true length.
        out.resize(written);
        return out;
    }
};

struct FeedResult {
    bool created = false;
    std::size_t fed_at_success = 0;  // 1-based position of the block that gave Success, 0 = never
    bool unexpected_result = false;
    bool recovered_exact = false;
};

// Feeds the blocks in order until Success, then recovers and compares.
inline FeedResult feed_and_recover(const EncodedMessage& msg, const std::vector<std::uint32_t>& ids) {
    FeedResult r;
    WirehairCodec dec = wirehair_decoder_create(nullptr, msg.message.size(), msg.block_bytes);
    // A decoder that could not be created leaves `created` false and the other results at their
    // defaults.
    if (dec == nullptr) return r;
    r.created = true;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto block = msg.block(ids[i]);
        const WirehairResult res = wirehair_decode(dec, ids[i], block.data(), static_cast<std::uint32_t>(block.size()));
        if (res == Wirehair_Success) {
            // If the third id completes the message this is 3, and the ids after it are not fed.
            r.fed_at_success = i + 1;
            break;
        }
        if (res != Wirehair_NeedMore) {
            r.unexpected_result = true;
            break;
        }
    }
    if (r.fed_at_success != 0) {
        // The 0xEE fill keeps bytes that recovery left unwritten from passing as zeros of the
        // message.
        std::vector<std::uint8_t> out(msg.message.size(), 0xEE);
        r.recovered_exact = wirehair_recover(dec, out.data(), out.size()) == Wirehair_Success && out == msg.message;
    }
    wirehair_free(dec);
    return r;
}

// The received source ids (all but `missing` randomly chosen ones) followed by the repair ids, shuffled.
inline std::vector<std::uint32_t> loss_pattern(std::mt19937& rng, std::uint32_t n, std::uint32_t missing,
                                               const std::vector<std::uint32_t>& repairs, bool shuffle) {
    std::vector<std::uint32_t> sources(n);
    for (std::uint32_t i = 0; i < n; ++i) sources[i] = i;
    std::shuffle(sources.begin(), sources.end(), rng);
    // `missing` must not exceed n, or the unsigned subtraction wraps to a huge size.
    sources.resize(n - missing);
    // Undoes the random order but keeps the random choice: n = 5 with 2 missing may leave 0, 3, 4.
    // Without `shuffle` the result is these ids ascending, then the repairs as given.
    std::sort(sources.begin(), sources.end());
    std::vector<std::uint32_t> ids = sources;
    ids.insert(ids.end(), repairs.begin(), repairs.end());
    if (shuffle) std::shuffle(ids.begin(), ids.end(), rng);
    return ids;
}

// count distinct ids drawn uniformly from [lo, hi).
inline std::vector<std::uint32_t> distinct_ids(std::mt19937& rng, std::uint64_t lo, std::uint64_t hi,
                                               std::uint32_t count) {
    std::vector<std::uint32_t> out;
    // The bounds are 64 bits wide so that hi can be 2^32, which makes 0xFFFFFFFF a possible id. lo
    // must be below hi.
    std::uniform_int_distribution<std::uint64_t> pick(lo, hi - 1);
    // Duplicates are drawn again, so the range needs at least `count` different ids for the loop
    // to end.
    while (out.size() < count) {
        const auto id = static_cast<std::uint32_t>(pick(rng));
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
}

}  // namespace tw::fec::testing
