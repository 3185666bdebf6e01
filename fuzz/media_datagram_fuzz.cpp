// Arbitrary bytes as media datagrams: the clear header reader and the opening
// with a session key. Every fifth input is first sealed with that key (its
// first bytes as header), so the fuzzer also reaches the authentic path.
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/decryption.h"
#include "transport/media_header.h"

namespace {
constexpr std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

tw::Decryption& keyed() {
    static auto d = [] {
        spdlog::set_level(spdlog::level::off);
        auto x = tw::make_decryption();
        x->set_key(kKey.data(), kKey.size());
        return x;
    }();
    return *d;
}

void open_one(const std::uint8_t* data, std::size_t size, std::size_t capacity) {
    tw::MediaHeader h;
    if (!tw::parse_media_header(data, size, h)) return;
    (void)tw::is_known_stream_kind(h.kind);
    std::vector<std::uint8_t> out(capacity);
    std::size_t len = 0;
    if (keyed().decrypt(data, data + tw::kMediaHeaderSize, size - tw::kMediaHeaderSize, out.data(), out.size(), &len)) {
        if (len != size - tw::kMediaMinDatagram) __builtin_trap();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t capacity = size > 0 ? data[0] * 8u : 1226u;
    open_one(data, size, capacity);
    open_one(data, size, 1226);
    if (size >= tw::kMediaHeaderSize && data[0] % 5 == 0) {
        std::vector<std::uint8_t> sealed(size + tw::kMediaTagSize);
        std::memcpy(sealed.data(), data, tw::kMediaHeaderSize);
        std::uint8_t nonce[tw::kMediaNonceSize];
        tw::build_media_nonce(sealed.data(), nonce);
        unsigned long long clen = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + tw::kMediaHeaderSize, &clen,
                                                  data + tw::kMediaHeaderSize, size - tw::kMediaHeaderSize,
                                                  sealed.data(), tw::kMediaHeaderSize, nullptr, nonce, kKey.data());
        std::vector<std::uint8_t> out(size);
        std::size_t len = 0;
        if (!keyed().decrypt(sealed.data(), sealed.data() + tw::kMediaHeaderSize, clen, out.data(), out.size(), &len) ||
            len != size - tw::kMediaHeaderSize ||
            std::memcmp(out.data(), data + tw::kMediaHeaderSize, len) != 0) {
            __builtin_trap();  // an authentic datagram must open to its own payload
        }
    }
    return 0;
}
