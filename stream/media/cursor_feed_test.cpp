// Cursor payloads and datagrams built by the agent simulator's cursor sender
// (written apart from the feed) and by hand.
#include "media/cursor_feed.h"

#include <gtest/gtest.h>

#include <cstring>

#include "media/cursor_datagram_path.h"
#include "sim/agent/cursor_sender.h"
#include "testing/input_test_log.h"

namespace tw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An image as run-length items: `repeats` one-pixel repeat items (5 bytes
// each) followed by one literal item of `literal` pixels, all pixels distinct.
struct Encoded {
    sim::SimCursorImage image;
    Bytes encoded;
};
// Builds the image and its encoding side by side, so the exact encoded size can be chosen: 5 *
// repeats, plus 1 + 4 * literal when there is a literal. repeats + literal has to equal w * h for
// the image to decode, and both sides must be at least 2 because the hot spot is at 1, 1.
Encoded make_encoded(std::uint16_t w, std::uint16_t h, std::size_t repeats, std::size_t literal) {
    Encoded e;
    e.image.width = w;
    e.image.height = h;
    e.image.hot_x = 1;
    e.image.hot_y = 1;
    std::uint32_t n = 0;
    auto pixel = [&n]() {
        ++n;
        // The running number fills the first two bytes, which keeps pixels distinct up to 65,535
        // of them; a piece put back in the wrong place would show.
        return Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0x40, 0xFF};
    };
    for (std::size_t i = 0; i < repeats; ++i) {
        const auto p = pixel();
        // 0x80 is a repeat run of length 1, so each pixel costs five bytes.
        e.encoded.push_back(0x80);
        e.encoded.insert(e.encoded.end(), p.begin(), p.end());
        e.image.rgba.insert(e.image.rgba.end(), p.begin(), p.end());
    }
    if (literal > 0) {
        // The length is stored less one with the top bit clear, so literal may be at most 128; 129
        // would read as a repeat run.
        e.encoded.push_back(static_cast<std::uint8_t>(literal - 1));
        for (std::size_t i = 0; i < literal; ++i) {
            const auto p = pixel();
            e.encoded.insert(e.encoded.end(), p.begin(), p.end());
            e.image.rgba.insert(e.image.rgba.end(), p.begin(), p.end());
        }
    }
    return e;
}

// Only the first and third bytes are the same throughout. The second follows the pixel index
// modulo 256, so neighbours differ, and the alpha is 0 at every third pixel, starting with the
// first. Tests recognise an image by its shade in rgba[0].
sim::SimCursorImage solid_image(std::uint16_t w, std::uint16_t h, std::uint8_t shade) {
    sim::SimCursorImage img;
    img.width = w;
    img.height = h;
    img.hot_x = 0;
    img.hot_y = 0;
    for (int i = 0; i < w * h; ++i) {
        const std::uint8_t a = static_cast<std::uint8_t>(i % 3 == 0 ? 0 : 255);
        img.rgba.insert(img.rgba.end(), {shade, static_cast<std::uint8_t>(i), 0x10, a});
    }
    return img;
}

// The id comes from the simulator's hash, so a shape the feed accepts also shows that
// cursor_shape_id agrees with it.
std::vector<Bytes> fragments_of(const sim::SimCursorImage& img) {
    return sim::cursor_shape_payloads(sim::cursor_image_id(img), img, sim::rle_encode_rgba(img.rgba));
}

// Fragments ignore the sequence, so the default serves them. Two states sent to one feed need
// rising values, or the second is stale.
void feed(CursorFeed& f, const Bytes& payload, std::uint32_t seq = 1) { f.on_datagram(seq, payload.data(), payload.size()); }

TEST(CursorFeed, StatesAreKeptNewestFirstAndTakenOnce) {
    CursorFeed f;
    // The negative x checks that the 32-bit coordinate is read back as signed.
    feed(f, sim::cursor_state_payload(true, 0xCAFE, -5, 700, 2560, 1440), 10);
    CursorFeedTake t;
    f.take(t);
    ASSERT_TRUE(t.has_state);
    EXPECT_TRUE(t.state.visible);
    EXPECT_EQ(t.state.shape_id, 0xCAFEu);
    EXPECT_EQ(t.state.x, -5);
    EXPECT_EQ(t.state.y, 700);
    EXPECT_EQ(t.state.screen_width, 2560);
    EXPECT_EQ(t.state.screen_height, 1440);
    // The same object is passed again: take resets has_state but leaves the old state values in
    // place, so only the flag tells whether they are new.
    f.take(t);
    EXPECT_FALSE(t.has_state) << "a state is taken once";

    feed(f, sim::cursor_state_payload(false, 1, 0, 0, 10, 10), 11);
    feed(f, sim::cursor_state_payload(true, 2, 0, 0, 10, 10), 12);
    f.take(t);
    ASSERT_TRUE(t.has_state);
    EXPECT_EQ(t.state.shape_id, 2u) << "only the newest is seen";
    // The state with id 1 was overwritten before any take, yet it was accepted and counts.
    EXPECT_EQ(f.counters().states, 3u);
}

// From 0x7FFFFFFF to 0x80000005 the difference is 6, so the second is newer, although read as
// signed numbers it falls from the largest positive value to a negative one. The case of equal ids
// gives 0 and is stale too.
TEST(CursorFeed, StaleStatesAreCountedByTheSigned32BitDifference) {
    struct Case {
        const char* name;
        std::uint32_t first, second;
        bool second_accepted;
    };
    const Case cases[] = {
        {"same frame id", 7, 7, false},
        {"older", 7, 6, false},
        {"newer", 7, 8, true},
        {"past 2^31", 0x7FFFFFFFu, 0x80000005u, true},
        {"wrapped past 2^32", 0xFFFFFFF0u, 5, true},
        {"back across the wrap", 5, 0xFFFFFFF0u, false},
    };
    for (const auto& c : cases) {
        // A new feed for each case, since the first state must meet no earlier sequence and the
        // counters must start at 0.
        CursorFeed f;
        feed(f, sim::cursor_state_payload(true, 1, 0, 0, 1, 1), c.first);
        feed(f, sim::cursor_state_payload(true, 2, 0, 0, 1, 1), c.second);
        CursorFeedTake t;
        f.take(t);
        // Shape ids 1 and 2 serve as labels that tell which of the two states was kept.
        EXPECT_EQ(t.state.shape_id, c.second_accepted ? 2u : 1u) << c.name;
        EXPECT_EQ(f.counters().stale, c.second_accepted ? 0u : 1u) << c.name;
    }
}

TEST(CursorFeed, MalformedPayloadsAreRejected) {
    auto state = sim::cursor_state_payload(true, 1, 0, 0, 1, 1);
    // A 4x4 image fits in one fragment, so the unpatched header has index 0, count 1 and offset 0.
    auto frag = fragments_of(solid_image(4, 4, 9)).at(0);
    // The payload is taken by value, so each case patches its own copy. The patch must lie inside
    // the payload, as memcpy does not extend it.
    auto with = [](Bytes b, std::size_t at, std::vector<std::uint8_t> v) {
        std::memcpy(b.data() + at, v.data(), v.size());
        return b;
    };
    auto resized = [](Bytes b, std::size_t n) {
        b.resize(n, 0);
        return b;
    };
    struct Case {
        const char* name;
        Bytes payload;
    };
    // Patches are little-endian: {1, 1} at 8 is width 257, and {0x01, 0x13, 0x01, 0x00} at 16 is
    // 70,401, one above the limit. Some patches break more than one rule: total 0 also disagrees
    // with count 1.
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {1}},
        {"version 2", with(state, 0, {2})},
        {"kind 3", with(state, 1, {3})},
        {"state of 19 bytes", resized(state, 19)},
        {"state of 21 bytes", resized(state, 21)},
        {"fragment header only", resized(frag, 24)},
        {"fragment index not below count", with(frag, 2, {1})},
        {"fragment count 0", with(frag, 3, {0})},
        {"count disagrees with total", with(frag, 3, {2})},
        {"shape id 0", with(frag, 4, {0, 0, 0, 0})},
        {"width 0", with(frag, 8, {0, 0})},
        {"width 257", with(frag, 8, {1, 1})},
        {"hot spot x outside", with(frag, 12, {4, 0})},
        {"hot spot y outside", with(frag, 14, {9, 0})},
        {"total 0", with(frag, 16, {0, 0, 0, 0})},
        {"total above 70400", with(frag, 16, {0x01, 0x13, 0x01, 0x00})},
        {"offset not index x 1100", with(frag, 20, {1, 0, 0, 0})},
        {"data longer than total", resized(frag, frag.size() + 1)},
        {"data shorter than total", resized(frag, frag.size() - 1)},
        {"oversized fragment", resized(frag, 24 + 1101)},
    };
    for (const auto& c : cases) {
        CursorFeed f;
        // The empty case passes a null pointer explicitly, because data() of an empty vector may
        // or may not be null.
        f.on_datagram(1, c.payload.empty() ? nullptr : c.payload.data(), c.payload.size());
        const auto k = f.counters();
        EXPECT_EQ(k.rejected, 1u) << c.name;
        // A rejected payload must leave no trace in the counters of accepted ones.
        EXPECT_EQ(k.states + k.fragments + k.shapes, 0u) << c.name;
    }
}

TEST(CursorFeed, AShapeFromTheSimulatorComesBackPixelForPixel) {
    const auto img = solid_image(32, 32, 200);
    CursorFeed f;
    // No two neighbouring pixels are equal, so each of the 1,024 costs at least four encoded bytes
    // and the shape spans several fragments.
    for (const auto& p : fragments_of(img)) feed(f, p);
    CursorFeedTake t;
    f.take(t);
    ASSERT_EQ(t.shapes.size(), 1u);
    const auto& s = t.shapes[0];
    EXPECT_EQ(s.id, sim::cursor_image_id(img));
    EXPECT_EQ(s.width, 32);
    EXPECT_EQ(s.height, 32);
    EXPECT_EQ(s.hot_x, 0);
    EXPECT_EQ(s.rgba, img.rgba);
    EXPECT_EQ(f.counters().shapes, 1u);
}

TEST(CursorFeed, FragmentBoundariesAt1100And1101Bytes) {
    // 220 one-pixel repeat items: exactly 1100 bytes, one fragment.
    auto one = make_encoded(20, 11, 220, 0);
    // 20 * 11 is 220 pixels, which matches the 220 items of five bytes.
    ASSERT_EQ(one.encoded.size(), 1100u);
    auto frags = sim::cursor_shape_payloads(sim::cursor_image_id(one.image), one.image, one.encoded);
    ASSERT_EQ(frags.size(), 1u);
    // Byte 3 of a fragment is the count.
    EXPECT_EQ(frags[0][3], 1);
    // 216 repeat items and a literal of 5 pixels: 1101 bytes, two fragments.
    auto two = make_encoded(13, 17, 216, 5);
    // 13 * 17 is 221 pixels: 216 items take 1080 bytes, and the literal takes 1 + 5 * 4 = 21 more.
    ASSERT_EQ(two.encoded.size(), 1101u);
    auto frags2 = sim::cursor_shape_payloads(sim::cursor_image_id(two.image), two.image, two.encoded);
    ASSERT_EQ(frags2.size(), 2u);
    EXPECT_EQ(frags2[1].size(), 24u + 1u) << "the second fragment holds exactly 1 byte";

    CursorFeed f;
    for (const auto& p : frags) feed(f, p);
    for (const auto& p : frags2) feed(f, p);
    CursorFeedTake t;
    f.take(t);
    // Shapes come out in the order they were completed, so the one-fragment shape is first.
    ASSERT_EQ(t.shapes.size(), 2u);
    EXPECT_EQ(t.shapes[0].rgba, one.image.rgba);
    EXPECT_EQ(t.shapes[1].rgba, two.image.rgba);
}

TEST(CursorFeed, ARunThatOverflowsTheImageIsCorrupt) {
    // Three items of five bytes come before the last control byte, which puts it at index 15. With
    // 3 pixels done, 2 more would make 5 of 4, and the decoder stops. The encoded size is still 20
    // bytes, so the fragment header passes and the fault shows only in decoding.
    auto e = make_encoded(2, 2, 4, 0);
    e.encoded[15] = 0x81;  // the last repeat item now gives two pixels: one too many
    const Bytes payloads_img = e.encoded;
    CursorFeed f;
    for (const auto& p : sim::cursor_shape_payloads(sim::cursor_image_id(e.image), e.image, payloads_img)) feed(f, p);
    EXPECT_EQ(f.counters().corrupt, 1u);
    EXPECT_EQ(f.counters().shapes, 0u);
}

// Each case fails at a different check. The first ends with 1 pixel of 2. In the second, 0x81
// fills both pixels and the trailing 0x00 asks for a third. The literal needs 8 bytes and finds 6;
// the repeat needs 4 and finds 2.
TEST(CursorFeed, ImagesThatDoNotUseTheirBytesExactlyAreCorrupt) {
    struct Case {
        const char* name;
        Bytes encoded;
    };
    // 2x1 image.
    const Case cases[] = {
        {"one pixel short", {0x80, 1, 2, 3, 4}},
        {"bytes after the last pixel", {0x81, 1, 2, 3, 4, 0x00}},
        {"literal runs past the end", {0x01, 1, 2, 3, 4, 5, 6}},
        {"repeat runs past the end", {0x81, 1, 2}},
    };
    for (const auto& c : cases) {
        sim::SimCursorImage img;
        img.width = 2;
        img.height = 1;
        CursorFeed f;
        // The id 77 and the missing pixels do not matter here: decoding fails before the id is
        // compared.
        for (const auto& p : sim::cursor_shape_payloads(77, img, c.encoded)) feed(f, p);
        EXPECT_EQ(f.counters().corrupt, 1u) << c.name;
    }
}

TEST(CursorFeed, AShapeWhoseIdDoesNotMatchIsCorrupt) {
    const auto img = solid_image(8, 8, 1);
    CursorFeed f;
    // The altered id is the same in every fragment, so the pieces still gather in one slot and
    // decode; only the final hash comparison fails.
    for (const auto& p : sim::cursor_shape_payloads(sim::cursor_image_id(img) ^ 1, img, sim::rle_encode_rgba(img.rgba)))
        feed(f, p);
    EXPECT_EQ(f.counters().corrupt, 1u);
    EXPECT_EQ(f.counters().shapes, 0u);
}

// Finds a 1x2 image whose FNV-1a comes out as 0: the last two bytes are
// solved backwards, the bytes before them searched.
bool find_zero_hash_image(sim::SimCursorImage& out) {
    const std::uint32_t p = 16777619u;
    // Newton iteration for the inverse of an odd number modulo 2^32.
    std::uint32_t pinv = p;
    // The square of an odd number is 1 modulo 8, so p is its own inverse in the low 3 bits. Each
    // pass doubles the correct bits to 6, 12, 24 and 48, so all 32 are right within the five
    // passes.
    for (int i = 0; i < 5; ++i) pinv *= 2 - p * pinv;
    out.width = 1;
    out.height = 2;
    out.hot_x = 0;
    out.hot_y = 0;
    auto step = [&](std::uint32_t h, std::uint8_t b) { return (h ^ b) * p; };
    // The eight size and hot spot bytes are the same for every candidate, so their part of the
    // hash is computed once.
    std::uint32_t base = 0x811C9DC5u;
    for (std::uint16_t v : {out.width, out.height, out.hot_x, out.hot_y}) {
        base = step(base, static_cast<std::uint8_t>(v));
        base = step(base, static_cast<std::uint8_t>(v >> 8));
    }
    // Three bytes are searched and the next three stay 0. For each candidate, 256 values of b7
    // each have about one chance in 2^24 to fit, so a match is expected after roughly 65,536
    // candidates, far below the limit.
    for (std::uint32_t a = 0; a < (1u << 24); ++a) {
        std::uint32_t h = base;
        const std::uint8_t bytes[6] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8),
                                       static_cast<std::uint8_t>(a >> 16), 0, 0, 0};
        for (int i = 0; i < 6; ++i) h = step(h, bytes[i]);
        // Two bytes b6, b7 remain: need ((h ^ b6) * p ^ b7) * p == 0, so
        // (h ^ b6) * p == b7, i.e. h ^ b6 == b7 * pinv for some b7 < 256.
        for (std::uint32_t b7 = 0; b7 < 256; ++b7) {
            const std::uint32_t target = b7 * pinv;
            // b6 is a single byte and can change only the low 8 bits of h, so the upper 24 must
            // agree already.
            if ((target & 0xFFFFFF00u) == (h & 0xFFFFFF00u)) {
                // The xor of the two low bytes is the b6 that turns h into target. Multiplying by
                // p then gives b7, and the xor with b7 leaves 0.
                const std::uint8_t b6 = static_cast<std::uint8_t>((h ^ target) & 0xFF);
                out.rgba = {bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], b6,
                            static_cast<std::uint8_t>(b7)};
                return true;
            }
        }
    }
    return false;
}

TEST(CursorFeed, AHashOfZeroIsMatchedAgainstIdOne) {
    sim::SimCursorImage img;
    ASSERT_TRUE(find_zero_hash_image(img));
    // Confirm the raw hash really is 0 (before the 0 -> 1 rule).
    std::uint32_t h = 0x811C9DC5u;
    // Width 1, height 2 and hot spot 0, 0 as little-endian pairs, in the order cursor_shape_id
    // mixes them.
    Bytes all = {1, 0, 2, 0, 0, 0, 0, 0};
    all.insert(all.end(), img.rgba.begin(), img.rgba.end());
    for (auto b : all) h = (h ^ b) * 16777619u;
    ASSERT_EQ(h, 0u);
    EXPECT_EQ(cursor_shape_id(1, 2, 0, 0, img.rgba.data(), img.rgba.size()), 1u);

    CursorFeed f;
    // The shape is sent under id 1. Without the change from 0 to 1, the feed would compare 0 with
    // 1 and count it as corrupt.
    for (const auto& p : sim::cursor_shape_payloads(1, img, sim::rle_encode_rgba(img.rgba))) feed(f, p);
    EXPECT_EQ(f.counters().shapes, 1u);
    EXPECT_EQ(f.counters().corrupt, 0u);
}

TEST(CursorFeed, ARepeatedFragmentCountsButIsCopiedOnce) {
    const auto two = make_encoded(13, 17, 216, 5);
    auto frags = sim::cursor_shape_payloads(sim::cursor_image_id(two.image), two.image, two.encoded);
    CursorFeed f;
    feed(f, frags[0]);
    auto replay = frags[0];
    // Index 30 is past the 24-byte header, at byte 6 of the encoded data: the first colour byte of
    // the second item. Had the replay been copied, the hash would no longer match and corrupt
    // would be 1.
    replay[30] ^= 0xFF;  // a different body under the same header: must not overwrite
    feed(f, replay);
    feed(f, frags[1]);
    EXPECT_EQ(f.counters().fragments, 3u);
    EXPECT_EQ(f.counters().shapes, 1u);
    EXPECT_EQ(f.counters().corrupt, 0u);
}

TEST(CursorFeed, AFourthInterleavedShapeTakesTheLeastRecentlyTouchedSlot) {
    std::vector<std::vector<Bytes>> shapes;
    for (std::uint8_t i = 0; i < 4; ++i) {
        auto e = make_encoded(13, 17, 216, 5);
        // The pixels are the same in all four; the hot spot alone changes the id, and it also
        // labels the shape in the result.
        e.image.hot_x = i;  // four distinct shapes
        shapes.push_back(sim::cursor_shape_payloads(sim::cursor_image_id(e.image), e.image, e.encoded));
        ASSERT_EQ(shapes.back().size(), 2u);
    }
    CursorFeed f;
    // The first three shapes get stamps 1, 2 and 3 and fill the slots, so the fourth replaces the
    // one stamped 1.
    for (int s = 0; s < 4; ++s) feed(f, shapes[s][0]);  // the fourth takes over the first's slot
    // The order matters: sent first, the leftover half of shape 0 would push out shape 1, then the
    // least recently touched. Sent last, it finds a free slot and waits there for a first half
    // that does not come.
    for (int s : {1, 2, 3, 0}) feed(f, shapes[s][1]);  // the first's second half finds no slot of its own
    CursorFeedTake t;
    f.take(t);
    std::vector<std::uint16_t> hot;
    for (const auto& s : t.shapes) hot.push_back(s.hot_x);
    EXPECT_EQ(hot, (std::vector<std::uint16_t>{1, 2, 3})) << "the first shape is lost";
    // All eight fragments are well formed and count as accepted, even those of the lost shape,
    // which is not counted as corrupt because it was never complete.
    EXPECT_EQ(f.counters().fragments, 8u);
    EXPECT_EQ(f.counters().corrupt, 0u);
}

TEST(CursorFeed, ANinthShapeBeforeTheTakeDropsTheFirst) {
    CursorFeed f;
    // The shade is the loop index, so rgba[0] tells which shape is which. Eight can wait, and the
    // ninth removes shade 0.
    for (std::uint8_t i = 0; i < 9; ++i)
        for (const auto& p : fragments_of(solid_image(4, 4, i))) feed(f, p);
    CursorFeedTake t;
    f.take(t);
    ASSERT_EQ(t.shapes.size(), 8u);
    EXPECT_EQ(t.shapes.front().rgba[0], 1) << "the first shape was dropped";
    EXPECT_EQ(t.shapes.back().rgba[0], 8);
    // The dropped shape was valid when it was completed, so it is counted with the others.
    EXPECT_EQ(f.counters().shapes, 9u);
}

// The cursor branch of the video demultiplexer.
class CursorPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(i * 7 + 1);
        auto d = make_decryption();
        // The key is set before the move, because d is empty afterwards. The tests give the same
        // key_ to the sender.
        ASSERT_TRUE(d->set_key(key_.data(), key_.size()));
        path_.set_decryption(std::move(d));
    }
    void send(const Bytes& d) { path_.on_datagram(d.data(), d.size()); }

    std::array<std::uint8_t, 32> key_{};
    // Declared before path_, which keeps a reference to it: members are destroyed in reverse
    // order, so the feed outlives the path.
    CursorFeed feed_;
    CursorDatagramPath path_{feed_};
};

TEST_F(CursorPathTest, SealedStatesAndShapesReachTheFeed) {
    sim::CursorSender sender(key_);
    send(sender.state_datagram(true, 5, 10, 20, 1920, 1080));
    for (const auto& d : sender.shape_datagrams(solid_image(48, 48, 3))) send(d);
    EXPECT_EQ(feed_.counters().states, 1u);
    // One shape is completed only if every one of its fragments was opened and accepted.
    EXPECT_EQ(feed_.counters().shapes, 1u);
    EXPECT_EQ(path_.counters().auth_failures, 0u);
}

TEST_F(CursorPathTest, ForgedTamperedAndReplayedDatagramsAreCountedDrops) {
    testing::InputLogCapture log;
    std::array<std::uint8_t, 32> wrong{};
    wrong.fill(0x42);
    sim::CursorSender forger(wrong);
    for (int i = 0; i < 5; ++i) send(forger.state_datagram(true, 1, 0, 0, 1, 1));
    sim::CursorSender agent(key_);
    auto good = agent.state_datagram(true, 9, 0, 0, 1, 1);
    auto tampered = good;
    tampered[15] ^= 1;  // a header byte no reader looks at, still authenticated
    send(tampered);
    send(good);
    send(good);  // replayed: same sequence
    const auto c = path_.counters();
    // Five forged datagrams and the tampered one make 6.
    EXPECT_EQ(c.auth_failures, 6u);
    // The replay authenticates like the original, so the path opens both. It is the feed that
    // drops the second, by its sequence.
    EXPECT_EQ(c.opened, 2u);
    EXPECT_EQ(feed_.counters().states, 1u);
    EXPECT_EQ(feed_.counters().stale, 1u);
    EXPECT_EQ(log->count("Launcher: a cursor datagram failed authentication ("), 3) << "only the first three";
}

// Sealing adds 38 bytes, 22 of header and 16 within the ciphertext. A payload of 1124 therefore
// gives 1140 bytes of ciphertext, exactly the buffer size. It is also the largest fragment, 24 +
// 1100.
TEST_F(CursorPathTest, LengthLimitsOfTheOpeningBuffer) {
    sim::CursorSender agent(key_);
    struct Case {
        const char* name;
        std::size_t payload;  // plaintext bytes
        std::uint64_t ignored, oversized, opened;
    };
    const Case cases[] = {
        {"empty payload (38 bytes)", 0, 1, 0, 0},
        {"one byte payload (39 bytes)", 1, 0, 0, 1},
        {"1124 bytes (1162 in all)", 1124, 0, 0, 1},
        {"1125 bytes (1163 in all)", 1125, 0, 1, 0},
    };
    for (const auto& c : cases) {
        CursorFeed feed;
        CursorDatagramPath path(feed);
        auto d = make_decryption();
        ASSERT_TRUE(d->set_key(key_.data(), key_.size()));
        path.set_decryption(std::move(d));
        Bytes payload(c.payload, 0);
        // Only the version byte is set, so the feed rejects the payload for its kind byte 0. The
        // path has counted it as opened before that, and only the path's counters are checked.
        if (!payload.empty()) payload[0] = 1;
        const auto datagram = sim::seal_cursor_datagram(key_, 1, payload);
        ASSERT_EQ(datagram.size(), 38 + c.payload) << c.name;
        path.on_datagram(datagram.data(), datagram.size());
        EXPECT_EQ(path.counters().ignored, c.ignored) << c.name;
        EXPECT_EQ(path.counters().oversized, c.oversized) << c.name;
        EXPECT_EQ(path.counters().opened, c.opened) << c.name;
    }
}

TEST(CursorPath, WithoutTheClientCursorEveryDatagramIsIgnored) {
    CursorFeed feed;
    CursorDatagramPath path(feed);
    std::array<std::uint8_t, 32> key{};
    const auto d = sim::seal_cursor_datagram(key, 1, sim::cursor_state_payload(true, 1, 0, 0, 1, 1));
    // The null decryption is tested first, so the datagram is ignored although its length and
    // payload are well formed.
    path.on_datagram(d.data(), d.size());
    EXPECT_FALSE(path.enabled());
    EXPECT_EQ(path.counters().ignored, 1u);
    EXPECT_EQ(feed.counters().states, 0u);
}

}  // namespace
}  // namespace tw
