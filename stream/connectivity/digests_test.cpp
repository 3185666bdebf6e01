// Published known answers of the three digests (RFC 1321, FIPS 180-1, RFC 2202);
// a refused digest is tested in digests_refused_test.cpp.
#include "connectivity/digests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// b holds two hex digits and the terminator snprintf writes; %02x keeps the leading zero of a byte
// below 16, so 16 bytes give 32 digits.
std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// "refused" can equal no expected digest, so a failure of libcrypto shows up in the comparison as
// readable text. Empty input goes in as a null pointer, which tests that case of the contract too.
std::string md5_hex(const std::string& in) {
    std::uint8_t d[16];
    if (!tw::md5_digest(in.empty() ? nullptr : in.data(), in.size(), d)) return "refused";
    return hex(d, 16);
}

std::string sha1_hex(const std::string& in) {
    std::uint8_t d[20];
    if (!tw::sha1_digest(in.empty() ? nullptr : in.data(), in.size(), d)) return "refused";
    return hex(d, 20);
}

// An empty string's data() is not null, so the null case for HMAC has its own check at the end of
// its test.
std::string hmac_hex(const std::string& key, const std::string& data) {
    std::uint8_t d[20];
    if (!tw::hmac_sha1(key.data(), key.size(), data.data(), data.size(), d)) return "refused";
    return hex(d, 20);
}

TEST(Digests, Md5KnownAnswers) {
    // The 62-byte row needs a second 64-byte block, since the padding adds at least 9 bytes; the
    // 80-byte row fills more than one block with data alone.
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(md5_hex(c.in), c.out) << c.in;
}

TEST(Digests, Sha1KnownAnswers) {
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 bytes and at least 9 of padding make 65, one more than a block, so the padding spills
    // into a second one.
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // 1000000 bytes are exactly 15625 blocks, so the padding takes a block of its own.
    EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Digests, HmacSha1KnownAnswers) {
    EXPECT_EQ(hmac_hex(std::string(20, '\x0b'), "Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(hmac_hex("Jefe", "what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    EXPECT_EQ(hmac_hex(std::string(20, '\xaa'), std::string(50, '\xdd')), "125d7342b9ac11cd91a39af48aa17b4f63f175d3");
    // Keys longer than a block are hashed first.
    EXPECT_EQ(hmac_hex(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "aa4ae5e15272d00e95705637ce8a3b55ed402112");
    // Here the 73 bytes of data also exceed a block.
    EXPECT_EQ(hmac_hex(std::string(80, '\xaa'),
                       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
              "e8e99d0f45237d786d6bbaa7965c7808bbff1a91");
    // The empty key and the empty input, given as null pointers.
    std::uint8_t d[20];
    // ASSERT, because a refused digest leaves nothing in d worth comparing.
    ASSERT_TRUE(tw::hmac_sha1(nullptr, 0, nullptr, 0, d));
    EXPECT_EQ(hex(d, 20), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

}  // namespace
