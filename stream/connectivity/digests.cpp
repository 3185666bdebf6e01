#include "connectivity/digests.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <limits>

namespace tw {
namespace {

// libcrypto wants a pointer even for the empty input.
const unsigned char kEmpty[1] = {0};

const unsigned char* bytes_of(const void* p) {
    return p != nullptr ? static_cast<const unsigned char*>(p) : kEmpty;
}

// A refused digest leaves zeros, and no reason on this thread's libcrypto
// error queue, where the next TLS call of the thread (the TURN worker's
// requests to the service) would take it for its own.
bool refused(std::uint8_t* out, std::size_t length) {
    std::memset(out, 0, length);
    ERR_clear_error();
    return false;
}

bool digest(const EVP_MD* md, const void* data, std::size_t length, std::uint8_t* out, unsigned expected) {
    unsigned written = 0;
    if (md == nullptr || EVP_Digest(bytes_of(data), length, out, &written, md, nullptr) != 1 || written != expected) {
        return refused(out, expected);
    }
    return true;
}

}  // namespace

bool md5_digest(const void* data, std::size_t length, std::uint8_t out[16]) {
    return digest(EVP_md5(), data, length, out, 16);
}

bool sha1_digest(const void* data, std::size_t length, std::uint8_t out[20]) {
    return digest(EVP_sha1(), data, length, out, 20);
}

bool hmac_sha1(const void* key, std::size_t key_length, const void* data, std::size_t length, std::uint8_t out[20]) {
    unsigned written = 0;
    if (key_length > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        HMAC(EVP_sha1(), bytes_of(key), static_cast<int>(key_length), bytes_of(data), length, out, &written) ==
            nullptr ||
        written != 20) {
        return refused(out, 20);
    }
    return true;
}

}  // namespace tw
