#pragma once
// Opens media datagrams: ChaCha20-Poly1305 (IETF) under one 32-byte session
// key, with the 22 clear header bytes as associated data (see media_header.h).
//
// One instance per key use (video, cursor, audio). set_key runs before the
// sockets receive; decrypt may then run on several threads at once.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tw {

class Decryption {
public:
    Decryption();
    ~Decryption();
    Decryption(const Decryption&) = delete;
    Decryption& operator=(const Decryption&) = delete;

    // Exactly 32 bytes: copies them and returns true. Any other length logs
    // an error and changes nothing. Setting a key again replaces it; the
    // failure count stays.
    bool set_key(const std::uint8_t* key, std::size_t length);

    // header: the 22 clear bytes; ciphertext: the rest of the datagram
    // (payload ciphertext and 16-byte tag). True when authentic: the
    // plaintext (ciphertext_length - 16 bytes) is in out and its length in
    // plaintext_length. False otherwise; plaintext_length is then untouched.
    // Allocates nothing on the success path.
    bool decrypt(const std::uint8_t* header, const std::uint8_t* ciphertext, std::size_t ciphertext_length,
                 std::uint8_t* out, std::size_t out_capacity, std::size_t* plaintext_length);

    bool keyed() const { return keyed_.load(std::memory_order_acquire); }
    // Datagrams of this instance that failed authentication since it was made.
    std::uint32_t auth_failures() const { return auth_failures_.load(std::memory_order_relaxed); }
    // Calls refused because no key was set (their warnings are thinned).
    std::uint64_t unkeyed_attempts() const { return unkeyed_attempts_.load(std::memory_order_relaxed); }

private:
    std::array<std::uint8_t, 32> key_{};
    std::atomic<bool> keyed_{false};
    std::atomic<std::uint32_t> auth_failures_{0};
    std::atomic<std::uint64_t> unkeyed_attempts_{0};
};

// Initialises libsodium (a failure is logged and the object is still
// returned: every open then fails authentication). Never empty.
std::unique_ptr<Decryption> make_decryption();

// "0a 1b ff": two lower-case hex digits per byte, blank-separated.
std::string hex_bytes(const std::uint8_t* bytes, std::size_t count);

}  // namespace tw
