#pragma once
// Byte-level STUN (RFC 5389) with the TURN (RFC 5766) methods and attributes
// the engine's TURN client speaks over UDP: building requests and Send
// indications, parsing what the server sends, XOR-coded addresses,
// MESSAGE-INTEGRITY under the long-term key, and transaction ids. No state of
// its own; nothing throws.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The magic cookie, the header size and the transaction id type are shared
// with the media sockets' Binding exchange.
#include "transport/stun_binding.h"

namespace tw {

// Methods.
inline constexpr std::uint16_t kStunMethodBinding = 0x001;
inline constexpr std::uint16_t kStunMethodAllocate = 0x003;
inline constexpr std::uint16_t kStunMethodRefresh = 0x004;
inline constexpr std::uint16_t kStunMethodSend = 0x006;
inline constexpr std::uint16_t kStunMethodData = 0x007;
inline constexpr std::uint16_t kStunMethodCreatePermission = 0x008;
inline constexpr std::uint16_t kStunMethodChannelBind = 0x009;

// Classes.
inline constexpr std::uint8_t kStunClassRequest = 0;
inline constexpr std::uint8_t kStunClassIndication = 1;
inline constexpr std::uint8_t kStunClassSuccess = 2;
inline constexpr std::uint8_t kStunClassError = 3;

// Attributes.
inline constexpr std::uint16_t kStunAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kStunAttrUsername = 0x0006;
inline constexpr std::uint16_t kStunAttrMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kStunAttrErrorCode = 0x0009;
inline constexpr std::uint16_t kStunAttrChannelNumber = 0x000C;
inline constexpr std::uint16_t kStunAttrLifetime = 0x000D;
inline constexpr std::uint16_t kStunAttrXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kStunAttrData = 0x0013;
inline constexpr std::uint16_t kStunAttrRealm = 0x0014;
inline constexpr std::uint16_t kStunAttrNonce = 0x0015;
inline constexpr std::uint16_t kStunAttrXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kStunAttrRequestedTransport = 0x0019;
inline constexpr std::uint16_t kStunAttrSoftware = 0x8022;

struct StunAttribute {
    std::uint16_t type = 0;
    std::uint16_t length = 0;   // unpadded value length
    std::uint64_t offset = 0;   // where the value starts within StunMessage::bytes
};

struct StunMessage {
    std::vector<std::uint8_t> bytes;            // header plus the declared length, nothing beyond
    std::vector<StunAttribute> attributes;      // in message order, duplicates kept
    StunTransactionId transaction_id{};
    std::uint16_t type = 0;
    std::uint16_t method = 0;
    std::uint8_t message_class = 0;
    std::int32_t error_code = 0;                // 0 unless an error response carries a usable ERROR-CODE
    std::string reason;                         // sanitised reason phrase, at most 120 characters

    // The first attribute of the type, or null.
    const StunAttribute* find(std::uint16_t attr_type) const;
    const std::uint8_t* value(const StunAttribute& a) const { return bytes.data() + a.offset; }
};

std::uint16_t stun_message_type(std::uint16_t method, std::uint8_t message_class);
std::uint16_t stun_type_method(std::uint16_t type);
std::uint8_t stun_type_class(std::uint16_t type);

void stun_begin(std::vector<std::uint8_t>& message, std::uint16_t type, const StunTransactionId& id);
void stun_put_u16(std::vector<std::uint8_t>& message, std::uint16_t value);
bool stun_put_attribute(std::vector<std::uint8_t>& message, std::uint16_t type, const void* value, std::size_t length);
void stun_put_lifetime(std::vector<std::uint8_t>& message, std::uint32_t seconds);
// Writes total size - 20 into the length field.
void stun_finish_length(std::vector<std::uint8_t>& message);

bool stun_new_transaction_id(StunTransactionId& id, std::string& error);

bool stun_encode_xor_address(const std::string& ip, std::uint16_t port, const StunTransactionId& id,
                             std::vector<std::uint8_t>& value);
bool stun_decode_xor_address(const std::uint8_t* value, std::size_t length, const StunTransactionId& id,
                             std::string& ip, std::uint16_t& port);

// Both fail (nothing appended; a mismatch) when libcrypto refuses the HMAC.
bool stun_append_integrity(std::vector<std::uint8_t>& message, const std::vector<std::uint8_t>& key);
bool stun_check_integrity(const std::uint8_t* bytes, std::size_t length, const std::vector<std::uint8_t>& key,
                          bool& present);

bool stun_parse(const std::uint8_t* bytes, std::size_t length, StunMessage& message, std::string& error);

std::string stun_method_name(std::uint16_t method);

// The 16-byte MD5 of username ":" realm ":" password; false with the key
// emptied when libcrypto refuses MD5 (a FIPS-mode system does).
[[nodiscard]] bool turn_long_term_key(const std::string& username, const std::string& realm,
                                      const std::string& password, std::vector<std::uint8_t>& key);

}  // namespace tw
