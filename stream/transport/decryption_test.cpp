/*
 * Seals datagrams with a test helper, alters some of them, and checks what decryption reports: the
 * returned flag, the length, the failure counters and the exact log lines. The fixture holds one
 * key and an instance already set to it, while tests about missing or refused keys build their own
 * instance. Most tests go through open(), which splits a sealed datagram into header and
 * ciphertext. Header parsing and nonce building are checked here too, because the associated data
 * and the nonce both come from the 22 header bytes.
 */
#include "transport/decryption.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/media_test_support.h"
#include "transport/media_header.h"

namespace tw {
namespace {

using testing::LogCapture;
using testing::seal_media;

// Byte i is seed + 7 * i, cut to 8 bits: seed 3 gives 3, 10, 17 and so on. Two different seeds
// differ in every byte.
std::vector<std::uint8_t> test_key(std::uint8_t seed) {
    std::vector<std::uint8_t> k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
    return k;
}

MediaHeader video_header(std::uint32_t frame, std::uint16_t index, std::uint16_t count) {
    MediaHeader h;
    h.kind = 1;
    h.frame_id = frame;
    h.packet_index = index;
    h.packet_count = count;
    h.flags = media_flags::kKeyframe;
    h.opaque = {1, 2, 3, 4, 5, 6, 7, 8};
    return h;
}

// Byte i is i * 31 + 5 modulo 256: 5, 36, 67 and so on. As 31 is odd, no value repeats within 256
// bytes, so a shifted plaintext would not compare equal.
std::vector<std::uint8_t> payload_of(std::size_t n) {
    std::vector<std::uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 5);
    return p;
}

struct Opened {
    bool ok = false;
    // A marker above every capacity used with open(), so a length that decrypt left alone can be
    // told from one it wrote.
    std::size_t length = 12345;
    std::vector<std::uint8_t> plain;
};

// The datagram must hold at least the header: with fewer than kMediaHeaderSize bytes the unsigned
// subtraction would wrap to a huge ciphertext length.
Opened open(Decryption& d, const std::vector<std::uint8_t>& dgram, std::size_t capacity = 2048) {
    Opened r;
    r.plain.assign(capacity, 0xEE);
    r.ok = d.decrypt(dgram.data(), dgram.data() + kMediaHeaderSize, dgram.size() - kMediaHeaderSize, r.plain.data(),
                     capacity, &r.length);
    return r;
}

class DecryptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dec = make_decryption();
        // A fatal failure here keeps the test body from running, so no fixture test starts with an
        // unkeyed instance.
        ASSERT_TRUE(dec->set_key(key.data(), key.size()));
    }
    std::vector<std::uint8_t> key = test_key(3);
    std::unique_ptr<Decryption> dec;
};

TEST_F(DecryptionTest, OpensAuthenticDatagramsOfEverySize) {
    // Covers the empty payload and both sides of 16 bytes. The largest size, 1162, makes a
    // datagram of 22 + 1162 + 16 = 1200 bytes.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1162u}) {
        SCOPED_TRACE(n);
        const auto payload = payload_of(n);
        const auto dgram = seal_media(video_header(42, 0, 1), payload, key.data());
        ASSERT_EQ(dgram.size(), 22 + n + 16);
        const auto r = open(*dec, dgram);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.length, n);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), r.plain.begin()));
    }
    EXPECT_EQ(dec->auth_failures(), 0u);
}

TEST_F(DecryptionTest, OutputCapacityExactlyFitsAndOneLessIsRefused) {
    LogCapture logs;
    const auto dgram = seal_media(video_header(7, 2, 3), payload_of(100), key.data());
    // The capacity is measured against the plaintext, not the ciphertext: 100 payload bytes arrive
    // as 116 with the tag and still fit in 100.
    EXPECT_TRUE(open(*dec, dgram, 100).ok);
    const auto r = open(*dec, dgram, 99);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.length, 12345u) << "the length out parameter must stay untouched";
    EXPECT_EQ(logs->count_at(spdlog::level::warn, "Decryption: ciphertext 116B exceeds output capacity 99B — dropped"), 1);
    EXPECT_EQ(dec->auth_failures(), 0u) << "an oversized datagram is no authentication failure";
}

TEST_F(DecryptionTest, ShortCiphertextIsRefusedWithATraceLine) {
    LogCapture logs;
    // An empty payload leaves just the 16-byte tag after the header, the shortest ciphertext that
    // can be authentic.
    auto dgram = seal_media(video_header(7, 0, 1), {}, key.data());
    dgram.pop_back();  // 15 bytes of ciphertext
    EXPECT_FALSE(open(*dec, dgram).ok);
    EXPECT_EQ(logs->count_at(spdlog::level::trace, "Decryption: ciphertext too short (15 bytes)"), 1);
    // The length is refused before any authentication is tried, so the counter does not move.
    EXPECT_EQ(dec->auth_failures(), 0u);
}

TEST_F(DecryptionTest, EveryHeaderByteIsAuthenticated) {
    // Bytes 14..21 are read by nobody but still covered; bit 5 of byte 12
    // changes both the nonce and the associated data.
    const auto good = seal_media(video_header(1000, 3, 9), payload_of(64), key.data());
    for (std::size_t i = 0; i < kMediaHeaderSize; ++i) {
        for (std::uint8_t mask : {0x01, 0x20, 0x80}) {
            auto bad = good;
            bad[i] ^= mask;
            EXPECT_FALSE(open(*dec, bad).ok) << "byte " << i << " mask " << int(mask);
        }
    }
    // 22 bytes times 3 masks is 66: each altered header must be refused by authentication and
    // counted once.
    EXPECT_EQ(dec->auth_failures(), kMediaHeaderSize * 3);
}

TEST_F(DecryptionTest, TamperedPayloadTagOrWrongKeyFail) {
    const auto good = seal_media(video_header(5, 0, 1), payload_of(200), key.data());
    auto payload_flip = good;
    payload_flip[22 + 50] ^= 0x04;
    auto tag_flip = good;
    tag_flip.back() ^= 0x80;
    auto truncated = good;
    // 215 ciphertext bytes remain, enough to hold a tag, so this one reaches authentication and is
    // counted, unlike the 15-byte case above.
    truncated.pop_back();
    EXPECT_FALSE(open(*dec, payload_flip).ok);
    EXPECT_FALSE(open(*dec, tag_flip).ok);
    EXPECT_FALSE(open(*dec, truncated).ok);
    const auto other = test_key(99);
    EXPECT_FALSE(open(*dec, seal_media(video_header(5, 0, 1), payload_of(200), other.data())).ok);
    EXPECT_EQ(dec->auth_failures(), 4u);
}

TEST_F(DecryptionTest, SecondNonceDomainSeparatesParityFromData) {
    MediaHeader data;
    data.kind = 2;
    data.frame_id = 400;
    data.packet_index = 0;
    data.packet_count = 1;
    // Both headers share kind, frame id and packet index, the ten bytes that open the nonce.
    // Without the domain tag the two packets would use one nonce twice under one key; the
    // differing packet_count does not enter it.
    MediaHeader parity = data;
    parity.packet_count = 4;
    parity.flags = media_flags::kSecondNonceDomain;
    const auto p = seal_media(parity, payload_of(30), key.data());
    EXPECT_TRUE(open(*dec, p).ok);

    // The nonce of the parity packet carries the tag; the data packet's does not.
    std::uint8_t nonce_parity[12], nonce_data[12], hd[22];
    build_media_nonce(p.data(), nonce_parity);
    write_media_header(data, hd);
    build_media_nonce(hd, nonce_data);
    EXPECT_EQ(nonce_parity[10], kMediaNonceDomainTag[0]);
    EXPECT_EQ(nonce_parity[11], kMediaNonceDomainTag[1]);
    // If the tag were zero, the checks on bytes 10 and 11 would pass with no separation at all.
    EXPECT_NE(kMediaNonceDomainTag[0] | kMediaNonceDomainTag[1], 0);
    EXPECT_EQ(nonce_data[10], 0);
    EXPECT_EQ(nonce_data[11], 0);
    EXPECT_TRUE(std::equal(nonce_data, nonce_data + 10, hd));
}

TEST_F(DecryptionTest, OnlyTheFirstThreeFailuresAreLoggedAndAReKeyKeepsTheCount) {
    LogCapture logs;
    auto bad = seal_media(video_header(0x01020304, 5, 6), payload_of(10), key.data());
    // Byte 30 is the ninth ciphertext byte, so the header stays intact and the logged fields can
    // be compared exactly.
    bad[30] ^= 1;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(open(*dec, bad).ok);
    EXPECT_EQ(dec->auth_failures(), 5u);
    EXPECT_EQ(logs->count("Decryption: DIAG auth failed"), 3);
    // Frame 0x01020304 is 16909060 in decimal and 04 03 02 01 on the wire. The ciphertext length
    // is 10 payload bytes plus the 16-byte tag. The nonce repeats the first ten header bytes and
    // ends in two zeros, as the second nonce domain is not in use.
    EXPECT_EQ(logs->count(
                  "Decryption: DIAG auth failed #1 frame=16909060 pkt=5/6 ct_len=26 ad_len=22 "
                  "nonce=01 00 00 00 04 03 02 01 05 00 00 00 "
                  "hdr=01 00 00 00 04 03 02 01 05 00 06 00 01 00 01 02 03 04 05 06 07 08"),
              1);
    // The blank after the number keeps #3 from also matching #30.
    EXPECT_EQ(logs->count("DIAG auth failed #3 "), 1);

    const auto k2 = test_key(50);
    ASSERT_TRUE(dec->set_key(k2.data(), k2.size()));
    // The sixth failure is counted but not logged: a new key does not restart the three-line
    // allowance.
    EXPECT_FALSE(open(*dec, bad).ok);
    EXPECT_EQ(dec->auth_failures(), 6u);
    EXPECT_EQ(logs->count("Decryption: DIAG auth failed"), 3);
    // The new key replaced the old one.
    EXPECT_TRUE(open(*dec, seal_media(video_header(1, 0, 1), payload_of(8), k2.data())).ok);
    EXPECT_FALSE(open(*dec, seal_media(video_header(1, 0, 1), payload_of(8), key.data())).ok);
}

TEST(Decryption, WrongKeyLengthsAreRefusedAndLeaveTheInstanceUnkeyed) {
    LogCapture logs;
    auto d = make_decryption();
    const auto k = test_key(1);
    // 64 bytes long, so every length tried below stays within the buffer.
    std::vector<std::uint8_t> long_key(64, 0x11);
    for (std::size_t len : {0u, 16u, 31u, 33u, 64u}) {
        EXPECT_FALSE(d->set_key(long_key.data(), len)) << len;
    }
    // A null key is refused even when the stated length is right.
    EXPECT_FALSE(d->set_key(nullptr, 32));
    EXPECT_FALSE(d->keyed());
    EXPECT_EQ(logs->count_at(spdlog::level::err, "Decryption: invalid key length 31 (expected 32)"), 1);
    EXPECT_EQ(logs->count_at(spdlog::level::err, "Decryption: invalid key length 33 (expected 32)"), 1);
    EXPECT_EQ(logs->count("Decryption: session key set"), 0);
    ASSERT_TRUE(d->set_key(k.data(), 32));
    EXPECT_EQ(logs->count_at(spdlog::level::info, "Decryption: session key set"), 1);
    // A refused re-key keeps the working key.
    EXPECT_FALSE(d->set_key(k.data(), 31));
    EXPECT_TRUE(open(*d, seal_media(video_header(1, 0, 1), payload_of(8), k.data())).ok);
}

TEST(Decryption, DecryptBeforeKeyIsRefusedUncountedAndItsWarningIsThinned) {
    LogCapture logs;
    auto d = make_decryption();
    const auto k = test_key(1);
    const auto dgram = seal_media(video_header(1, 0, 1), payload_of(8), k.data());
    for (int i = 0; i < 250; ++i) EXPECT_FALSE(open(*d, dgram).ok);
    // Calls without a key have a counter of their own and do not look like authentication
    // failures.
    EXPECT_EQ(d->auth_failures(), 0u);
    EXPECT_EQ(d->unkeyed_attempts(), 250u);
    // The first five, then the 100th and the 200th.
    EXPECT_EQ(logs->count_at(spdlog::level::warn, "Decryption: attempted decrypt before key is set"), 7);
}

TEST(Decryption, HexBytes) {
    const std::uint8_t b[] = {0x00, 0x0a, 0xff, 0x10};
    EXPECT_EQ(hex_bytes(b, 0), "");
    EXPECT_EQ(hex_bytes(b, 1), "00");
    EXPECT_EQ(hex_bytes(b, 4), "00 0a ff 10");
}

TEST(MediaHeaderTest, ParsesLittleEndianFieldsAndRefusesShortInput) {
    // Flag byte 0x23 sets bits 0, 1 and 5, which the three flag queries below read back. The id
    // bytes 78 56 34 12 give 0x12345678, and the index bytes 02 01 give 0x0102.
    const std::uint8_t raw[22] = {3, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x02, 0x01, 0x00, 0x10, 0x23, 0x9c,
                                  9, 8, 7, 6, 5, 4, 3, 2};
    MediaHeader h;
    ASSERT_TRUE(parse_media_header(raw, sizeof raw, h));
    EXPECT_EQ(h.kind, 3u);
    EXPECT_EQ(h.frame_id, 0x12345678u);
    EXPECT_EQ(h.packet_index, 0x0102);
    EXPECT_EQ(h.packet_count, 0x1000);
    EXPECT_TRUE(h.is_keyframe());
    EXPECT_TRUE(h.is_repair());
    EXPECT_TRUE(h.in_second_nonce_domain());
    EXPECT_EQ(h.repair_symbol_id, 0x9c);
    EXPECT_EQ(h.opaque[0], 9);
    EXPECT_EQ(h.opaque[7], 2);
    std::uint8_t back[22];
    // Writing the parsed header must give back the same 22 bytes, so no field is lost or moved.
    write_media_header(h, back);
    EXPECT_TRUE(std::equal(raw, raw + 22, back));

    MediaHeader untouched;
    untouched.frame_id = 77;
    EXPECT_FALSE(parse_media_header(raw, 21, untouched));
    EXPECT_FALSE(parse_media_header(nullptr, 22, untouched));
    // A refused parse leaves the caller's header as it was.
    EXPECT_EQ(untouched.frame_id, 77u);
    // Kind 0 is the answer for input too short to hold a header.
    EXPECT_EQ(media_kind_of(raw, 21), 0u);
    EXPECT_EQ(media_kind_of(raw, 22), 3u);
}

TEST_F(DecryptionTest, OneInstanceOpensOnSeveralThreadsAtOnce) {
    const auto good = seal_media(video_header(9, 0, 1), payload_of(1162), key.data());
    auto bad = good;
    bad[40] ^= 1;
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread writes to its own buffer; the instance and the two input datagrams are
            // shared.
            std::vector<std::uint8_t> out(1226);
            for (int i = 0; i < 200; ++i) {
                // Reset on each round, so a length left from an earlier round cannot satisfy the
                // check.
                std::size_t n = 0;
                if (dec->decrypt(good.data(), good.data() + 22, good.size() - 22, out.data(), out.size(), &n) &&
                    n == 1162)
                    ++opened;
                EXPECT_FALSE(dec->decrypt(bad.data(), bad.data() + 22, bad.size() - 22, out.data(), out.size(), &n));
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads times 200 rounds: each good datagram opened, and each failure was counted with no
    // lost increment.
    EXPECT_EQ(opened.load(), 800);
    EXPECT_EQ(dec->auth_failures(), 800u);
}

}  // namespace
}  // namespace tw
