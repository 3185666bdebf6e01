// Feeds arbitrary datagrams to the STUN parser, then to the integrity check
// and the address decoder over what it found. Whatever comes, the parser must
// either refuse with one of its texts or describe a message whose attributes
// all lie inside its own copy; the readers behind it must stay inside that copy.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "connectivity/stun_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::set<std::string> kTexts = {
        "STUN: datagram shorter than the 20-byte header", "STUN: high type bits are not zero", "STUN: bad magic cookie",
        "STUN: length is not a multiple of 4", "STUN: truncated message", "STUN: attribute overruns the message"};
    tw::StunMessage message;
    std::string error;
    if (!tw::stun_parse(data, size, message, error)) {
        if (kTexts.count(error) == 0) __builtin_trap();
        return 0;
    }
    const std::size_t declared = static_cast<std::size_t>(data[2] << 8 | data[3]);
    if (message.bytes.size() != 20 + declared || message.bytes.size() > size) __builtin_trap();
    std::size_t expected_offset = 24;
    for (const tw::StunAttribute& a : message.attributes) {
        if (a.offset != expected_offset || a.offset + a.length > message.bytes.size()) __builtin_trap();
        expected_offset = a.offset + ((a.length + 3u) & ~3u) + 4;
        if (a.type == tw::kStunAttrXorPeerAddress || a.type == tw::kStunAttrXorRelayedAddress) {
            std::string ip;
            std::uint16_t port = 0;
            tw::stun_decode_xor_address(message.value(a), a.length, message.transaction_id, ip, port);
        }
    }
    if (message.reason.size() > 120) __builtin_trap();
    for (char c : message.reason) {
        if (c < 0x20 || c > 0x7E) __builtin_trap();
    }
    if (message.message_class != 3 && message.error_code != 0) __builtin_trap();
    bool present = false;
    const std::vector<std::uint8_t> key(16, 0x42);
    tw::stun_check_integrity(data, size, key, present);
    if (present != (message.find(tw::kStunAttrMessageIntegrity) != nullptr)) __builtin_trap();
    return 0;
}
