#pragma once
// The three digests the TURN code needs, as plain functions over libcrypto:
// MD5 (the long-term credential key), SHA-1 and HMAC-SHA1
// (MESSAGE-INTEGRITY). A null pointer with length 0 is the empty input. A
// failure of the library (none is expected for these) gives an all-zero
// digest and a log line.
#include <cstddef>
#include <cstdint>

namespace tw {

void md5_digest(const void* data, std::size_t length, std::uint8_t out[16]);
void sha1_digest(const void* data, std::size_t length, std::uint8_t out[20]);
// HMAC over SHA-1 with 64-byte blocks; a key longer than a block is first
// replaced by its SHA-1 digest.
void hmac_sha1(const void* key, std::size_t key_length, const void* data, std::size_t length,
               std::uint8_t out[20]);

}  // namespace tw
