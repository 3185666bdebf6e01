/*
 * Opens media datagrams with ChaCha20-Poly1305 from libsodium. The session key has to be installed
 * with set_key before decrypt will process anything; decrypt then checks the sizes, derives the
 * nonce from the media header and authenticates header and payload together. Atomic counters limit
 * how often failures are logged. make_decryption initialises libsodium before it hands out an
 * instance, and hex_bytes formats the diagnostics.
 */
#include "transport/decryption.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include "common/thinned_warnings.h"
#include "transport/media_header.h"

namespace tw {
namespace {
// Each instance writes at most this many diagnostic lines about failed opens.
constexpr std::uint32_t kLoggedAuthFailures = 3;

// A stream with no key refuses every datagram; its warning is thinned like
// the other media warnings (first few, then every hundredth).
bool log_unkeyed(std::uint64_t n) { return thinned(n, 100); }
}  // namespace

Decryption::Decryption() = default;

// sodium_memzero is used because a compiler may drop an ordinary memset on memory that is about to
// be released.
Decryption::~Decryption() { sodium_memzero(key_.data(), key_.size()); }

// Copies the key, so the caller keeps ownership of its buffer. A null pointer or a wrong length
// returns false and leaves an earlier key in place.
bool Decryption::set_key(const std::uint8_t* key, std::size_t length) {
    if (key == nullptr || length != key_.size()) {
        spdlog::error("Decryption: invalid key length {} (expected {})", key == nullptr ? 0 : length, key_.size());
        return false;
    }
    std::copy(key, key + length, key_.begin());
    // Stored after the copy with release order, so a thread that sees the flag through an acquire
    // load also sees the key bytes.
    keyed_.store(true, std::memory_order_release);
    spdlog::info("Decryption: session key set");
    return true;
}

bool Decryption::decrypt(const std::uint8_t* header, const std::uint8_t* ciphertext, std::size_t ciphertext_length,
                         std::uint8_t* out, std::size_t out_capacity, std::size_t* plaintext_length) {
    if (!keyed()) {
        const auto n = unkeyed_attempts_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (log_unkeyed(n)) spdlog::warn("Decryption: attempted decrypt before key is set");
        return false;
    }
    // Has to precede the next check, whose unsigned subtraction would wrap for input shorter than
    // the tag.
    if (header == nullptr || ciphertext == nullptr || ciphertext_length < kMediaTagSize) {
        spdlog::trace("Decryption: ciphertext too short ({} bytes)", ciphertext == nullptr ? 0 : ciphertext_length);
        return false;
    }
    // The plaintext is shorter than the ciphertext by the tag: 116 bytes with a 16-byte tag need
    // room for 100. A null out is accepted only when nothing but the tag is present.
    if (ciphertext_length - kMediaTagSize > out_capacity || (out == nullptr && ciphertext_length > kMediaTagSize)) {
        spdlog::warn("Decryption: ciphertext {}B exceeds output capacity {}B — dropped", ciphertext_length,
                     out == nullptr ? 0 : out_capacity);
        return false;
    }

    std::uint8_t nonce[kMediaNonceSize];
    build_media_nonce(header, nonce);

    // libsodium wants somewhere to write even for an empty payload.
    std::uint8_t empty_sink[1];
    unsigned long long opened = 0;
    // The header is passed as additional data: it stays readable, but changing a byte of it makes
    // the open fail. The result is 0 only when the tag matches.
    const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
        out != nullptr ? out : empty_sink, &opened, nullptr, ciphertext, ciphertext_length, header,
        kMediaHeaderSize, nonce, key_.data());
    if (rc == 0) {
        if (plaintext_length != nullptr) *plaintext_length = static_cast<std::size_t>(opened);
        return true;
    }

    // fetch_add returns the old value, so failures with before = 0, 1 and 2 are logged as #1 to
    // #3; later ones are only counted.
    const auto before = auth_failures_.fetch_add(1, std::memory_order_relaxed);
    if (before < kLoggedAuthFailures) {
        MediaHeader h;
        parse_media_header(header, kMediaHeaderSize, h);
        spdlog::warn("Decryption: DIAG auth failed #{} frame={} pkt={}/{} ct_len={} ad_len={} nonce={} hdr={}",
                     before + 1, h.frame_id, h.packet_index, h.packet_count, ciphertext_length, kMediaHeaderSize,
                     hex_bytes(nonce, sizeof nonce), hex_bytes(header, kMediaHeaderSize));
    }
    return false;
}

std::unique_ptr<Decryption> make_decryption() {
    // Only a negative result is an error; libsodium returns 1 when it was already initialised, so
    // repeated calls are fine.
    if (sodium_init() < 0) spdlog::critical("Decryption: libsodium initialization failed");
    return std::make_unique<Decryption>();
}

// Lowercase pairs separated by spaces: 0x0a, 0xff gives "0a ff". Null or zero bytes give an empty
// string.
std::string hex_bytes(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    if (bytes == nullptr || count == 0) return text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text.push_back(' ');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace tw
