#include "connectivity/digests.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <limits>

#include "connectivity/turn_log.h"

namespace tw {
namespace {

// libcrypto wants a pointer even for the empty input.
const unsigned char kEmpty[1] = {0};

const unsigned char* bytes_of(const void* p) {
    return p != nullptr ? static_cast<const unsigned char*>(p) : kEmpty;
}

// One-shot digest; on a failure of the library the output is all zeros (no
// peer accepts it) and the failure is logged.
void digest(const EVP_MD* md, const char* name, const void* data, std::size_t length, std::uint8_t* out,
            unsigned expected) {
    unsigned written = 0;
    if (md == nullptr || EVP_Digest(bytes_of(data), length, out, &written, md, nullptr) != 1 || written != expected) {
        std::memset(out, 0, expected);
        turn_log(3, "TURN: %s digest failed in libcrypto", name);
    }
}

}  // namespace

void md5_digest(const void* data, std::size_t length, std::uint8_t out[16]) {
    digest(EVP_md5(), "MD5", data, length, out, 16);
}

void sha1_digest(const void* data, std::size_t length, std::uint8_t out[20]) {
    digest(EVP_sha1(), "SHA-1", data, length, out, 20);
}

void hmac_sha1(const void* key, std::size_t key_length, const void* data, std::size_t length,
               std::uint8_t out[20]) {
    unsigned written = 0;
    if (key_length > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        HMAC(EVP_sha1(), bytes_of(key), static_cast<int>(key_length), bytes_of(data), length, out, &written) ==
            nullptr ||
        written != 20) {
        std::memset(out, 0, 20);
        turn_log(3, "TURN: HMAC-SHA1 failed in libcrypto");
    }
}

}  // namespace tw
