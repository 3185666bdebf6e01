// The repair blocks of the one Wirehair version the build may use (commit
// 557c00c707a4b6a51db312c113b8036dadbe132e, the blocks every agent sends): a
// fixed message of K blocks of 1162 bytes, a few repair ids from K on, and the
// SHA-256 of each block as that version encodes it. Later versions encode
// other blocks for some sizes (2373 and 5550 among them), so a build linked to
// one of those fails here with the reason.
#include <gtest/gtest.h>
#include <sodium.h>
#include <wirehair/wirehair.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kBlockBytes = 1162;

// k is the number of source blocks and sha256 the expected digest in lowercase hex, the form that
// sha256_hex produces.
struct Golden {
    std::uint32_t k;
    std::uint32_t id;
    const char* sha256;
};

// Each k is tried with the repair ids k, k + 1, k + 2 and k + 100. Keep rows of the same k
// together: the test builds a new message and encoder whenever k changes from one row to the next.
constexpr Golden kGolden[] = {
        {4, 4, "189bb5b0b6c94e9cc627f3330d6bf9a4068227c57e0e8b665bca9a0d2ae9974c"},
        {4, 5, "09b14205e420e10fc71c3e20d4adf3311edf0a7370b82a699daeabdba58ea26b"},
        {4, 6, "d8eaed5916550b142904d2033d5ae13c57585c67441cc7f309e1f9a4e6a67cea"},
        {4, 104, "9f0b3cbfe574085dd1d927b843041bec93a1597fca36d5c60fdf0c18f270ef7b"},
        {392, 392, "4705a599b89d4367c4c059e044316b50433090ceba0eadcf8ef9baa976397a19"},
        {392, 393, "f4a1f49dd6818f6cece2d0f4bd9c5dc248c75d7fe097fd9e3d8f2ffc0e3f5349"},
        {392, 394, "9efe4346fa1c565d3cb120344ec46da189773d760de6f0502662e4a28f05e088"},
        {392, 492, "ac0ac410b96f0d35652639b7ca5b63adfb0338ee4343e62be983d6e6ed50f05e"},
        {2373, 2373, "1595bfc4f5d66e83fadc67b9f256e6fe8d3d4d8e7375b85c6bd4d5c2d94dc1a9"},
        {2373, 2374, "4ea16b55cd7ec668acd840dff84306e58db9f8b39ea43e30ec15a1eef32b0cd8"},
        {2373, 2375, "385ae771b2e7e469d9bb8f3fccfcc37359654ae223bedf899350f5e3870dd8c5"},
        {2373, 2473, "48ebc09c990f3e7a2a32b32e89ae4acfc87ab6e752fcb2c83db7fdbd7ce27af0"},
        {5550, 5550, "2e7ad7dde6c9278e39d66e87f9545e7319edea779031832b609dccccbfef3b23"},
        {5550, 5551, "dcbb25c9385581ea2f3b2977e45b060b74f29ce580e42c937790707e201b22bb"},
        {5550, 5552, "2ceddc75edda56cd18b986d2b94e101f5772e6bc65edd6894b84fe4d18a4bdcd"},
        {5550, 5650, "1f2a0c5e7192e731f40b533b8dfdf5ac9bf753bcbf78d6308145a528d910cd55"},
};

// The digests in kGolden hold only for exactly these bytes, so any change to this formula
// invalidates the whole table. The product wraps modulo 2^32 and its top byte is kept: i = 0 gives
// 0, i = 1 gives 158 and i = 2 gives 60.
std::vector<std::uint8_t> fixed_message(std::uint32_t k) {
    std::vector<std::uint8_t> m(std::uint64_t{k} * kBlockBytes);
    for (std::uint32_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
    return m;
}

std::string sha256_hex(const std::uint8_t* data, std::size_t bytes) {
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, data, bytes);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : h) {
        // The high four bits go first, so a byte of 0x1F becomes "1f".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(WirehairGolden, RepairBlocksAreThoseOfThePinnedVersion) {
    // sodium_init returns 1 when the library is already initialised, so anything from zero up is a
    // success.
    ASSERT_GE(sodium_init(), 0);
    ASSERT_EQ(wirehair_init(), Wirehair_Success);
    std::uint32_t k = 0;
    std::vector<std::uint8_t> message;
    WirehairCodec encoder = nullptr;
    for (const auto& g : kGolden) {
        // No row has k = 0, so the first row always builds an encoder, and the free before it gets
        // a null handle, which is ignored.
        if (g.k != k) {
            // The encoder must go before message is replaced, because the library may still point
            // into the old bytes instead of holding a copy.
            wirehair_free(encoder);
            k = g.k;
            message = fixed_message(k);
            encoder = wirehair_encoder_create(nullptr, message.data(), message.size(), kBlockBytes);
            ASSERT_NE(encoder, nullptr) << "K=" << k;
        }
        std::vector<std::uint8_t> block(kBlockBytes);
        std::uint32_t written = 0;
        ASSERT_EQ(wirehair_encode(encoder, g.id, block.data(), kBlockBytes, &written), Wirehair_Success)
            << "K=" << k << " id " << g.id;
        ASSERT_EQ(written, kBlockBytes);
        // A mismatch does not end the test, so one run reports every row that differs. The
        // assertions above do end it, since without an encoded block there is nothing to hash.
        EXPECT_EQ(sha256_hex(block.data(), written), g.sha256)
            << "repair block " << g.id << " of a " << k
            << "-block message differs from Wirehair 557c00c's: the build links another version of the library, "
               "whose repair blocks are not the ones agents send, so a session would decode their fountain blocks "
               "into wrong bytes or not at all. Build with the pinned commit (TW_WIREHAIR_SOURCE).";
    }
    wirehair_free(encoder);
}

}  // namespace
