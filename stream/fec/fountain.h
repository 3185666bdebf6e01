#pragma once
// The engine's and the agent simulator's way to the Wirehair fountain code
// (the library compiled into the build, see cmake/TwWirehair.cmake). A build
// without the library still links: every call then fails the way a failed
// wirehair_init does, and callers repair with XOR parity only.
#include <cstdint>
#include <memory>

namespace tw::fec {

// True when the build has the Wirehair library.
bool fountain_built_in();

// What a program says when asked for fountain repair the build cannot give.
inline constexpr const char* kFountainMissing =
    "this build has no Wirehair library, so no fountain repair (configure with TW_WIREHAIR_SOURCE, network access "
    "or -DTW_FEC=system; see the README)";

// wirehair_init (library version 2), once per process; false when it fails
// or the build has no library.
bool fountain_init();

// How a caller gets the answer of fountain_init (tests give their own).
using FountainInit = bool (*)();

enum class FountainResult { NeedMore, Success, Error };

// A decoder for a message of message_bytes cut into block_bytes blocks:
// blocks 0 .. K-1 are the message's own, repair blocks have ids from K on.
// Not MDS: K blocks usually recover a message of K blocks, one more block
// settles it.
class FountainDecoder {
public:
    // Null when the library is missing (or not initialised) or rejects the
    // sizes (fewer than 2 or more than 64000 blocks).
    static std::unique_ptr<FountainDecoder> create(std::uint64_t message_bytes, std::uint32_t block_bytes);
    ~FountainDecoder();
    FountainDecoder(const FountainDecoder&) = delete;
    FountainDecoder& operator=(const FountainDecoder&) = delete;

    // Feeds block id (bytes long: block_bytes, or the final block's length);
    // Success once the blocks fed determine the message (and from then on,
    // without feeding more).
    FountainResult decode(std::uint32_t id, const std::uint8_t* data, std::uint32_t bytes);
    // The whole message; false before decode reported Success (the library
    // itself would write whatever it has).
    bool recover(std::uint8_t* out, std::uint64_t bytes);

private:
    explicit FountainDecoder(void* codec) : codec_(codec) {}
    // A build without the library never touches them (clang would say so).
    [[maybe_unused]] void* codec_;
    [[maybe_unused]] bool solved_ = false;
};

// An encoder over a message the caller keeps alive and unchanged (the
// library keeps the pointer, not a copy) for the encoder's lifetime.
class FountainEncoder {
public:
    static std::unique_ptr<FountainEncoder> create(const std::uint8_t* message, std::uint64_t message_bytes,
                                                   std::uint32_t block_bytes);
    ~FountainEncoder();
    FountainEncoder(const FountainEncoder&) = delete;
    FountainEncoder& operator=(const FountainEncoder&) = delete;

    // Writes block id (out holds block_bytes); its length in written.
    bool encode(std::uint32_t id, std::uint8_t* out, std::uint32_t out_bytes, std::uint32_t& written);

private:
    explicit FountainEncoder(void* codec) : codec_(codec) {}
    [[maybe_unused]] void* codec_;
};

}  // namespace tw::fec
