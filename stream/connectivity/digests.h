#pragma once
// The three digests the TURN code needs, as plain functions over libcrypto:
// MD5 (the long-term credential key), SHA-1 and HMAC-SHA1
// (MESSAGE-INTEGRITY). A null pointer with length 0 is the empty input.
//
// Each says whether libcrypto gave the digest. It can refuse one (MD5 on a
// system in FIPS mode, or every digest under a configuration that asks for
// providers it does not have); the output is then all zeros, which is no
// digest: a caller that goes on with it signs and checks with a key or a MAC
// anyone can compute. Nothing is logged here: the caller says what failed.
#include <cstddef>
#include <cstdint>

namespace tw {

[[nodiscard]] bool md5_digest(const void* data, std::size_t length, std::uint8_t out[16]);
[[nodiscard]] bool sha1_digest(const void* data, std::size_t length, std::uint8_t out[20]);
// HMAC over SHA-1 with 64-byte blocks; a key longer than a block is first
// replaced by its SHA-1 digest.
[[nodiscard]] bool hmac_sha1(const void* key, std::size_t key_length, const void* data, std::size_t length,
                             std::uint8_t out[20]);

}  // namespace tw
