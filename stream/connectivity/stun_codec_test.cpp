// The STUN codec against the RFC 5769 sample messages, and its parse rules.
#include "connectivity/stun_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Spaces are skipped one at a time and anything else is read as a two-digit byte, so "0001 2112"
// gives 00 01 21 12. A space may stand between bytes but not inside one, or the digit pairs shift.
// A lone last digit is dropped, because the loop needs two characters left.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The characters become the key unchanged, with no hashing and no terminator. The long-term key,
// in contrast, has to come from turn_long_term_key.
Bytes key_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 2.1: a request with short-term credentials (the key is the password).
const Bytes kSampleRequest = from_hex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae 80220010 5354554e 20746573 7420636c 69656e74 00240004 6e0001ff"
    " 80290008 932ff9b1 51263b36 00060009 6576746a 3a683676 59202020 00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249"
    " c1b571a2 80280004 e57a3bcf");
// 2.2: IPv4 response, mapped 192.0.2.1:32853.
const Bytes kSampleIpv4Response = from_hex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220 00200008 0001a147 e112a643"
    " 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7 80280004 c07d4c96");
// 2.3: IPv6 response, mapped [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const Bytes kSampleIpv6Response = from_hex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220 00200014 0002a147 0113a9fa"
    " a5d3f179 bc25f4b5 bed2b9d9 00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c");
// 2.4: request with long-term credentials.
const Bytes kSampleLongTerm = from_hex(
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e 00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000 0015001c"
    " 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341 0014000b 6578616d 706c652e 6f726700 00080014"
    " f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");

// The sample carries a FINGERPRINT after MESSAGE-INTEGRITY, so this also covers an integrity
// attribute that is not the last one.
TEST(StunCodec, SampleRequestParsesAndVerifies) {
    tw::StunMessage m;
    std::string error;
    ASSERT_TRUE(tw::stun_parse(kSampleRequest.data(), kSampleRequest.size(), m, error)) << error;
    EXPECT_EQ(m.method, 1);
    EXPECT_EQ(m.message_class, 0);
    // Attributes without a constant in the header, such as 0x0024 and 0x8029, are kept, and so is
    // the one that follows MESSAGE-INTEGRITY.
    ASSERT_EQ(m.attributes.size(), 6u);
    const tw::StunAttribute* user = m.find(tw::kStunAttrUsername);
    ASSERT_NE(user, nullptr);
    // The attribute length is the unpadded 9, so the three 0x20 padding bytes in the sample stay
    // out of the string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.value(*user)), user->length), "evtj:h6vY");
    bool present = false;
    // The HMAC is taken as if the message ended with MESSAGE-INTEGRITY. The header says 0x58 (88
    // bytes), but the hashed length must be 80, because the 8-byte FINGERPRINT behind it does not
    // count.
    EXPECT_TRUE(tw::stun_check_integrity(kSampleRequest.data(), kSampleRequest.size(), key_of(kShortTermPassword), present));
    EXPECT_TRUE(present);
    EXPECT_FALSE(tw::stun_check_integrity(kSampleRequest.data(), kSampleRequest.size(), key_of("wrong"), present));
    // A wrong key still reports the attribute as present. TurnClient::request relies on this
    // difference to tell an invalid signature from a missing one.
    EXPECT_TRUE(present);
}

TEST(StunCodec, SampleResponsesDecodeTheMappedAddress) {
    const struct {
        const Bytes* bytes;
        const char* ip;
    } cases[] = {{&kSampleIpv4Response, "192.0.2.1"}, {&kSampleIpv6Response, "2001:db8:1234:5678:11:2233:4455:6677"}};
    // Both address families run through the same steps: 8 value bytes for IPv4 and 20 for IPv6.
    for (const auto& c : cases) {
        tw::StunMessage m;
        std::string error;
        ASSERT_TRUE(tw::stun_parse(c.bytes->data(), c.bytes->size(), m, error)) << error;
        EXPECT_EQ(m.message_class, 2);
        const tw::StunAttribute* x = m.find(0x0020);  // XOR-MAPPED-ADDRESS shares the XOR coding
        ASSERT_NE(x, nullptr);
        std::string ip;
        std::uint16_t port = 0;
        // The id has to be the one from this message, since IPv6 addresses are XORed with the
        // cookie followed by the transaction id.
        ASSERT_TRUE(tw::stun_decode_xor_address(m.value(*x), x->length, m.transaction_id, ip, port));
        EXPECT_EQ(ip, c.ip);
        // The port is XORed with the top half of the cookie: 0xA147 ^ 0x2112 = 0x8055, which is
        // 32853.
        EXPECT_EQ(port, 32853);
        bool present = false;
        EXPECT_TRUE(tw::stun_check_integrity(c.bytes->data(), c.bytes->size(), key_of(kShortTermPassword), present));
        // Re-encoding gives the sample's bytes.
        std::vector<std::uint8_t> value;
        ASSERT_TRUE(tw::stun_encode_xor_address(ip, port, m.transaction_id, value));
        EXPECT_EQ(value, Bytes(m.value(*x), m.value(*x) + x->length));
    }
}

TEST(StunCodec, LongTermCredentialsSample) {
    std::vector<std::uint8_t> key;
    // The username is passed as raw UTF-8, six characters of three bytes each, which matches the
    // sample's USERNAME length of 0x12 (18).
    ASSERT_TRUE(tw::turn_long_term_key("\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9",
                                       "example.org", "TheMatrIX", key));
    ASSERT_EQ(key.size(), 16u);
    bool present = false;
    EXPECT_TRUE(tw::stun_check_integrity(kSampleLongTerm.data(), kSampleLongTerm.size(), key, present));
    // Rebuilding the request with our own writer yields the same integrity.
    tw::StunMessage m;
    std::string error;
    ASSERT_TRUE(tw::stun_parse(kSampleLongTerm.data(), kSampleLongTerm.size(), m, error));
    std::vector<std::uint8_t> out;
    tw::stun_begin(out, 0x0001, m.transaction_id);
    // The copy stops at MESSAGE-INTEGRITY because stun_append_integrity writes its own. Attribute
    // order must be kept, as the HMAC covers the bytes in sequence.
    for (const auto& a : m.attributes) {
        if (a.type == tw::kStunAttrMessageIntegrity) break;
        ASSERT_TRUE(tw::stun_put_attribute(out, a.type, m.value(a), a.length));
    }
    // Integrity is appended before the length field is finished, the same order as in
    // TurnClient::request. Identical bytes at the end show that the HMAC does not depend on the
    // caller having set the length first.
    ASSERT_TRUE(tw::stun_append_integrity(out, key));
    tw::stun_finish_length(out);
    // The sizes add up to 20 + 24 + 32 + 16 + 24 = 116 bytes: header, USERNAME, NONCE, REALM and
    // MESSAGE-INTEGRITY. Checking the size first gives a short failure before the byte comparison.
    ASSERT_EQ(out.size(), kSampleLongTerm.size());
    // The sample pads USERNAME with zeros like we do, so the bytes are identical.
    EXPECT_EQ(out, kSampleLongTerm);
}

// The two class bits sit at bits 4 and 8, in between the method bits. Allocate (3) with class 2
// sets bit 8 and gives 0x0103; class 3 sets both and gives 0x0113.
TEST(StunCodec, MessageTypeCoding) {
    EXPECT_EQ(tw::stun_message_type(tw::kStunMethodAllocate, 0), 0x0003);
    EXPECT_EQ(tw::stun_message_type(tw::kStunMethodSend, 1), 0x0016);
    EXPECT_EQ(tw::stun_message_type(tw::kStunMethodData, 1), 0x0017);
    EXPECT_EQ(tw::stun_message_type(tw::kStunMethodAllocate, 2), 0x0103);
    EXPECT_EQ(tw::stun_message_type(tw::kStunMethodAllocate, 3), 0x0113);
    // 0xFFF fills all twelve method bits, so a method bit that landed on a class bit would show
    // up. With class 0 it codes as 0x3EEF, which leaves bits 4 and 8 clear.
    for (std::uint16_t m : {0x001, 0x003, 0x009, 0xABC, 0xFFF}) {
        for (std::uint8_t c = 0; c < 4; ++c) {
            const std::uint16_t t = tw::stun_message_type(m, c);
            EXPECT_EQ(tw::stun_type_method(t), m);
            EXPECT_EQ(tw::stun_type_class(t), c);
        }
    }
    // Binding has no name of its own here and gets the general word, so error texts built from the
    // name still read as a sentence.
    EXPECT_EQ(tw::stun_method_name(0x0001), "request");
    EXPECT_EQ(tw::stun_method_name(tw::kStunMethodChannelBind), "ChannelBind");
    EXPECT_EQ(tw::stun_method_name(tw::kStunMethodCreatePermission), "CreatePermission");
}

// Type and length go out high byte first, followed by the cookie and the id 1 to 12, 20 bytes in
// total. The length is written as given and not compared with any body, which lets the parse cases
// declare lengths that are wrong.
Bytes header(std::uint16_t type, std::uint16_t length) {
    Bytes b = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length), 0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 12; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));
    return b;
}

// The first argument is taken by value, so appending leaves the caller's vector unchanged.
Bytes with(Bytes b, const Bytes& tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The expected texts also fix the order of the checks. The "high bits" case breaks the cookie as
// well, yet must report the type bits.
TEST(StunCodec, ParseErrors) {
    Bytes bad_cookie = header(0x0101, 0);
    bad_cookie[7] = 0x43;
    // Each case isolates one rule. The declared length of 6 is backed by 8 bytes, so truncation
    // cannot be the cause. The 5-byte attribute needs 9 bytes and the datagram holds 12, but the
    // header declares 8, so the declared length is the bound.
    const struct {
        const char* name;
        Bytes bytes;
        const char* error;
    } cases[] = {
        {"short", Bytes(19, 0), "STUN: datagram shorter than the 20-byte header"},
        {"empty", Bytes{}, "STUN: datagram shorter than the 20-byte header"},
        {"high bits", [] { Bytes b = header(0x0101, 0); b[0] = 0x40; b[4] = 0; return b; }(),
         "STUN: high type bits are not zero"},
        {"cookie", bad_cookie, "STUN: bad magic cookie"},
        {"length not multiple of 4", with(header(0x0101, 6), Bytes(8, 0)), "STUN: length is not a multiple of 4"},
        {"truncated", with(header(0x0101, 8), Bytes(4, 0)), "STUN: truncated message"},
        {"attribute overruns", with(header(0x0101, 8), {0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}),
         "STUN: attribute overruns the message"},
        {"attribute header past end", with(header(0x0101, 4), {0x00, 0x06, 0x00, 0x04}),
         "STUN: attribute overruns the message"},
    };
    for (const auto& c : cases) {
        tw::StunMessage m;
        std::string error;
        // The empty case may pass a null pointer, so the length has to be checked before any byte
        // is read.
        EXPECT_FALSE(tw::stun_parse(c.bytes.data(), c.bytes.size(), m, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(StunCodec, ParseEdges) {
    tw::StunMessage m;
    std::string error;
    // A header with no attributes is a complete message.
    const Bytes empty = header(0x0101, 0);
    ASSERT_TRUE(tw::stun_parse(empty.data(), empty.size(), m, error));
    EXPECT_TRUE(m.attributes.empty());
    // Bytes beyond the declared length are not part of the message.
    const Bytes longer = with(header(0x0101, 0), Bytes(9, 0xEE));
    ASSERT_TRUE(tw::stun_parse(longer.data(), longer.size(), m, error));
    EXPECT_EQ(m.bytes.size(), 20u);
}

// Wraps a raw ERROR-CODE value, its four leading bytes included, in an error response to method 3.
// The header starts with length 0, and stun_finish_length replaces it once the attribute is in
// place.
Bytes error_response(const Bytes& error_value) {
    Bytes b = header(0x0113, 0);
    std::vector<std::uint8_t> m(b.begin(), b.end());
    tw::stun_put_attribute(m, tw::kStunAttrErrorCode, error_value.data(), error_value.size());
    tw::stun_finish_length(m);
    return m;
}

// The code is the class digit times 100 plus the number byte, so 4 and 38 give 438. Just the low
// three bits of the class byte count: 0xFC gives 4, and with 37 that makes 437.
TEST(StunCodec, ErrorCodesAndReasons) {
    const struct {
        Bytes value;
        int code;
        std::string reason;
    } cases[] = {
        {with({0, 0, 4, 1}, Bytes{'U', 'n', 'a', 'u', 't', 'h', 'o', 'r', 'i', 'z', 'e', 'd'}), 401, "Unauthorized"},
        {with({0, 0, 4, 38}, Bytes{'S', 't', 'a', 'l', 'e'}), 438, "Stale"},
        {with({0, 0, 5, 8}, Bytes{0xC3, 0xA9, 't', 0x0A}), 508, "??t?"},
        {with({0, 0, 4, 1}, Bytes(200, 'x')), 401, std::string(120, 'x')},
        {Bytes{0, 0, 4}, 0, ""},
        {Bytes{0xFF, 0xFF, 0xFC, 37}, 437, ""},  // reserved bits ignored
    };
    // An unusable ERROR-CODE does not fail the parse: the 3-byte value leaves code 0 and an empty
    // reason. Sanitising works per byte, so the two bytes of one UTF-8 character become two
    // question marks.
    for (const auto& c : cases) {
        const Bytes bytes = error_response(c.value);
        tw::StunMessage m;
        std::string error;
        ASSERT_TRUE(tw::stun_parse(bytes.data(), bytes.size(), m, error)) << error;
        EXPECT_EQ(m.error_code, c.code);
        EXPECT_EQ(m.reason, c.reason);
    }
}

TEST(StunCodec, XorAddressEdges) {
    const tw::StunTransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<std::uint8_t> value;
    ASSERT_TRUE(tw::stun_encode_xor_address("192.0.2.1", 0, id, value));
    // Port 0 shows the bare cookie half 0x2112. The address is C0 00 02 01 XOR 21 12 A4 42, which
    // is E1 12 A6 43.
    EXPECT_EQ(value, (Bytes{0x00, 0x01, 0x21, 0x12, 0xE1, 0x12, 0xA6, 0x43}));
    // A host name is refused, since the encoder takes address literals and does no lookup.
    EXPECT_FALSE(tw::stun_encode_xor_address("relay.example", 1, id, value));
    std::string ip;
    std::uint16_t port = 0;
    ASSERT_TRUE(tw::stun_encode_xor_address("2001:db8::5", 4000, id, value));
    // An IPv6 value needs 4 + 16 = 20 bytes, so 19 must fail even though the family byte is valid.
    EXPECT_FALSE(tw::stun_decode_xor_address(value.data(), 19, id, ip, port));
    ASSERT_TRUE(tw::stun_decode_xor_address(value.data(), 20, id, ip, port));
    EXPECT_EQ(ip, "2001:db8::5");
    EXPECT_EQ(port, 4000);
    const Bytes v4 = {0, 1, 0x21, 0x12, 0xE1, 0x12, 0xA6, 0x43};
    EXPECT_TRUE(tw::stun_decode_xor_address(v4.data(), 8, id, ip, port));
    EXPECT_FALSE(tw::stun_decode_xor_address(v4.data(), 7, id, ip, port));
    // The family byte is 1 for IPv4 and 2 for IPv6; 3 is refused although the length would suit
    // IPv4.
    const Bytes family3 = {0, 3, 0x21, 0x12, 0xE1, 0x12, 0xA6, 0x43};
    EXPECT_FALSE(tw::stun_decode_xor_address(family3.data(), 8, id, ip, port));
}

TEST(StunCodec, BuildingLimits) {
    const tw::StunTransactionId id{};
    std::vector<std::uint8_t> m;
    tw::stun_begin(m, 0x0003, id);
    // One byte more than the 16-bit length field can express. The refusal must leave the message
    // at its 20 header bytes.
    const Bytes big(65536, 1);
    EXPECT_FALSE(tw::stun_put_attribute(m, tw::kStunAttrData, big.data(), big.size()));
    EXPECT_EQ(m.size(), 20u);
    ASSERT_TRUE(tw::stun_put_attribute(m, tw::kStunAttrData, big.data(), 5));
    EXPECT_EQ(m.size(), 32u);  // 4 + 5 + 3 padding
    // The value fills offsets 24 to 28, so 29 is the first padding byte. The source bytes are all
    // 1, so a zero here proves that padding was written and not copied from the input.
    EXPECT_EQ(m[29], 0);
    // Integrity refuses a message whose size is not a multiple of 4 or would overflow.
    std::vector<std::uint8_t> odd(m.begin(), m.end() - 1);
    EXPECT_FALSE(tw::stun_append_integrity(odd, Bytes{1}));
    // 65532 is a multiple of 4, so the size alone causes the refusal: the body of 65512 plus 24
    // bytes of MESSAGE-INTEGRITY makes 65536, one above the 16-bit limit.
    EXPECT_FALSE(tw::stun_append_integrity(m = Bytes(65532, 0), Bytes{1}));
    // A 16-byte MESSAGE-INTEGRITY is present but never valid.
    std::vector<std::uint8_t> short_mi;
    tw::stun_begin(short_mi, 0x0103, id);
    // An HMAC-SHA1 value is 20 bytes long, so 16 cannot match under any key.
    tw::stun_put_attribute(short_mi, tw::kStunAttrMessageIntegrity, big.data(), 16);
    tw::stun_finish_length(short_mi);
    bool present = false;
    EXPECT_FALSE(tw::stun_check_integrity(short_mi.data(), short_mi.size(), Bytes{1}, present));
    EXPECT_TRUE(present);
    std::vector<std::uint8_t> none;
    tw::stun_begin(none, 0x0103, id);
    tw::stun_put_lifetime(none, 5);
    tw::stun_finish_length(none);
    // The flag is still true from the check above, so this also shows that the function resets it
    // when the attribute is absent.
    EXPECT_FALSE(tw::stun_check_integrity(none.data(), none.size(), Bytes{1}, present));
    EXPECT_FALSE(present);
}

// Replies are matched to requests by this id, so two draws in a row must not repeat.
TEST(StunCodec, TransactionIdsDiffer) {
    tw::StunTransactionId a{}, b{};
    std::string error;
    ASSERT_TRUE(tw::stun_new_transaction_id(a, error));
    ASSERT_TRUE(tw::stun_new_transaction_id(b, error));
    EXPECT_NE(a, b);
}

}  // namespace
