/*
 * Derives link keys and converts between control messages and sealed datagrams, using libsodium.
 * The functions keep no state: the caller brings the key, the sequence number and the nonce, and
 * has to judge repeats or old numbers itself. Sealing builds the small plaintext header, encrypts
 * it with the payload and puts magic and nonce in front; opening checks size and magic first, then
 * the seal, then the type. A nonce must not be used twice with the same key.
 */
#include "transport/direct_control_datagram.h"

#include <cstring>

#include <sodium.h>

#include "transport/probe_frames.h"

namespace tw::ctl {

namespace {

const unsigned char* magic_bytes() { return reinterpret_cast<const unsigned char*>(kControlMagic); }

}  // namespace

bool derive_link_key(const std::uint8_t* input_key, std::size_t input_key_length,
                     const char (&label)[kLinkLabelSize + 1], std::uint32_t epoch, LinkKey& out) {
    // Cleared first, so an early return leaves zeros and not an older key.
    out.fill(0);
    if (input_key == nullptr || input_key_length != kLinkKeySize) return false;
    // The label goes in without its terminating zero: 23 + 4 = 27 bytes.
    std::uint8_t message[kLinkLabelSize + 4];
    std::memcpy(message, label, kLinkLabelSize);
    for (int i = 0; i < 4; ++i) message[kLinkLabelSize + i] = static_cast<std::uint8_t>(epoch >> (8 * i));
    if (crypto_generichash(out.data(), out.size(), message, sizeof message, input_key, input_key_length) != 0) {
        // A failed hash may have written part of its output.
        sodium_memzero(out.data(), out.size());
        return false;
    }
    return true;
}

std::vector<std::uint8_t> seal_control_datagram(const LinkKey& key, std::uint8_t type, std::uint32_t number,
                                                const std::uint8_t* payload, std::size_t payload_length,
                                                const std::uint8_t (&nonce)[kControlNonceSize]) {
    // A null payload is accepted if its length is 0.
    if (payload_length > kMaxControlPayload || (payload == nullptr && payload_length != 0)) return {};
    std::vector<std::uint8_t> plain(kPlainHeaderSize + payload_length);
    plain[0] = type;
    plain[1] = 0;
    for (int i = 0; i < 4; ++i) plain[2 + i] = static_cast<std::uint8_t>(number >> (8 * i));
    if (payload_length != 0) std::memcpy(plain.data() + kPlainHeaderSize, payload, payload_length);

    // An empty payload gives 28 + 6 + 16 = 50 bytes.
    std::vector<std::uint8_t> out(kControlHeaderSize + plain.size() + kControlTagSize);
    std::memcpy(out.data(), kControlMagic, 4);
    std::memcpy(out.data() + 4, nonce, kControlNonceSize);
    unsigned long long sealed = 0;
    // The magic travels in the clear but is authenticated, so a changed one breaks the tag.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kControlHeaderSize, &sealed, plain.data(), plain.size(),
                                                   magic_bytes(), 4, nullptr, nonce, key.data()) != 0) {
        return {};
    }
    out.resize(kControlHeaderSize + static_cast<std::size_t>(sealed));
    return out;
}

ControlRefusal open_control_datagram(const LinkKey& key, const std::uint8_t* data, std::size_t length,
                                     OpenedControl& out) {
    // The lower bound also keeps the length subtraction below from wrapping; the upper one keeps
    // the plaintext, at most 1264 - 28 - 16 = 1220 bytes, within the stack buffer.
    if (data == nullptr || length < kMinControlDatagram || length > kMaxControlDatagram) return ControlRefusal::size;
    if (std::memcmp(data, kControlMagic, 4) != 0) return ControlRefusal::magic;
    std::uint8_t plain[kMaxControlDatagram];
    unsigned long long plain_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &plain_length, nullptr, data + kControlHeaderSize,
                                                   length - kControlHeaderSize, magic_bytes(), 4, data + 4,
                                                   key.data()) != 0) {
        return ControlRefusal::seal;
    }
    if (plain_length < kPlainHeaderSize) return ControlRefusal::short_plaintext;
    if (plain[0] < 1 || plain[0] > 5) return ControlRefusal::type;
    // The result is written after the last check, so a refusal leaves it untouched. The reserved
    // byte is not looked at.
    out.type = plain[0];
    out.number = static_cast<std::uint32_t>(plain[2]) | (static_cast<std::uint32_t>(plain[3]) << 8) |
                 (static_cast<std::uint32_t>(plain[4]) << 16) | (static_cast<std::uint32_t>(plain[5]) << 24);
    out.payload.assign(reinterpret_cast<const char*>(plain) + kPlainHeaderSize,
                       static_cast<std::size_t>(plain_length) - kPlainHeaderSize);
    sodium_memzero(plain, sizeof plain);
    return ControlRefusal::none;
}

}  // namespace tw::ctl
