/*
 * Turns cursor payloads into the newest pointer state and a short queue of verified shapes.
 * on_datagram takes the lock and picks on_state or on_fragment by the kind byte; both rely on that
 * lock and take none themselves. Fragments gather in one of three slots until its mask is full,
 * and the image is then decoded, checked against its id and queued. take hands out the state and
 * the queue under the same mutex.
 */
#include "media/cursor_feed.h"

#include <algorithm>
#include <cstring>

namespace tw {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kKindState = 1;
constexpr std::uint8_t kKindFragment = 2;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are widened before the shift: a byte of 0x80 or more moved up 24 places would not fit
// a signed int.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// A control byte's low seven bits plus one give 1 to 128 pixels. With the top bit set, one pixel
// follows and is repeated: 0x81 and 4 bytes give two pixels. Otherwise every pixel follows: 0x01
// and 8 bytes. On false, rgba may hold part of the image.
bool decode_cursor_image(const std::uint8_t* encoded, std::size_t length, std::uint16_t width,
                         std::uint16_t height, std::vector<std::uint8_t>& rgba) {
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    rgba.assign(pixels * 4, 0);
    std::size_t pos = 0;
    std::size_t done = 0;
    while (pos < length) {
        const std::uint8_t c = encoded[pos++];
        const std::size_t n = static_cast<std::size_t>(c & 0x7F) + 1;
        // Tested before the copy, so a run cannot write past the end of rgba.
        if (done + n > pixels) return false;
        if (c & 0x80) {
            if (length - pos < 4) return false;
            for (std::size_t i = 0; i < n; ++i) std::memcpy(&rgba[(done + i) * 4], encoded + pos, 4);
            pos += 4;
        } else {
            if (length - pos < 4 * n) return false;
            std::memcpy(&rgba[done * 4], encoded + pos, 4 * n);
            pos += 4 * n;
        }
        done += n;
    }
    return done == pixels;
}

std::uint32_t cursor_shape_id(std::uint16_t width, std::uint16_t height, std::uint16_t hot_x, std::uint16_t hot_y,
                              const std::uint8_t* rgba, std::size_t length) {
    std::uint32_t h = 0x811C9DC5u;
    auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 16777619u;
    };
    for (std::uint16_t v : {width, height, hot_x, hot_y}) {
        mix(static_cast<std::uint8_t>(v & 0xFF));
        mix(static_cast<std::uint8_t>(v >> 8));
    }
    for (std::size_t i = 0; i < length; ++i) mix(rgba[i]);
    // Id 0 stands for no shape, and on_fragment rejects it.
    return h == 0 ? 1 : h;
}

bool cursor_shape_valid(const CursorShape& s) {
    return s.width >= 1 && s.width <= kCursorMaxSide && s.height >= 1 && s.height <= kCursorMaxSide &&
           s.hot_x < s.width && s.hot_y < s.height &&
           s.rgba.size() == static_cast<std::size_t>(s.width) * s.height * 4;
}

CursorFeed::CursorFeed() {
    // on_fragment accepts no larger total, so its later assigns need no new allocation.
    for (auto& s : slots_) s.buffer.reserve(kCursorMaxEncoded);
    completed_.reserve(kMaxPendingShapes);
}

void CursorFeed::on_datagram(std::uint32_t sequence, const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (data == nullptr || length < 2 || data[0] != kVersion || (data[1] != kKindState && data[1] != kKindFragment)) {
        ++counters_.rejected;
        return;
    }
    if (data[1] == kKindState) {
        on_state(sequence, data, length);
    } else {
        on_fragment(data, length);
    }
}

void CursorFeed::on_state(std::uint32_t sequence, const std::uint8_t* data, std::size_t length) {
    if (length != kCursorStateSize) {
        ++counters_.rejected;
        return;
    }
    const auto seq = static_cast<std::int32_t>(sequence);
    // The difference is taken in 32 bits, so a sequence that wrapped still counts as newer.
    const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(seq) -
                                                static_cast<std::uint32_t>(state_sequence_));
    // The first state is taken whatever its sequence. After that, 5 following 0xFFFFFFF0 gives 21
    // and is newer; the reverse gives -21 and a repeat gives 0, and both are stale.
    if (has_state_ && diff <= 0) {
        ++counters_.stale;
        return;
    }
    state_.visible = (data[2] & 0x01) != 0;
    state_.shape_id = le32(data + 4);
    state_.x = static_cast<std::int32_t>(le32(data + 8));
    state_.y = static_cast<std::int32_t>(le32(data + 12));
    state_.screen_width = le16(data + 16);
    state_.screen_height = le16(data + 18);
    state_sequence_ = seq;
    has_state_ = true;
    ++pending_states_;
    ++counters_.states;
}

void CursorFeed::on_fragment(const std::uint8_t* data, std::size_t length) {
    if (length < kCursorFragmentHeader + 1 || length > kCursorFragmentHeader + kCursorFragmentData) {
        ++counters_.rejected;
        return;
    }
    const std::uint8_t index = data[2];
    const std::uint8_t count = data[3];
    const std::uint32_t id = le32(data + 4);
    const std::uint16_t width = le16(data + 8);
    const std::uint16_t height = le16(data + 10);
    const std::uint16_t hot_x = le16(data + 12);
    const std::uint16_t hot_y = le16(data + 14);
    const std::uint32_t total = le32(data + 16);
    const std::uint32_t offset = le32(data + 20);
    const std::size_t data_length = length - kCursorFragmentHeader;

    const bool total_ok = total >= 1 && total <= kCursorMaxEncoded;
    // total fixes the rest: 1101 bytes need (1101 + 1099) / 1100 = 2 fragments, the second at
    // offset 1100 with 1 byte. offset < total is tested before total - offset, which could
    // otherwise wrap. Together these checks keep the later copy inside a buffer of total bytes.
    const bool ok = count >= 1 && count <= kCursorMaxFragments && index < count && id != 0 && width >= 1 &&
                    width <= kCursorMaxSide && height >= 1 && height <= kCursorMaxSide && hot_x < width &&
                    hot_y < height && total_ok &&
                    count == (total + kCursorFragmentData - 1) / kCursorFragmentData &&
                    offset == static_cast<std::uint32_t>(index) * kCursorFragmentData && offset < total &&
                    data_length == std::min<std::size_t>(total - offset, kCursorFragmentData);
    if (!ok) {
        ++counters_.rejected;
        return;
    }
    ++counters_.fragments;

    Slot* slot = nullptr;
    for (auto& s : slots_) {
        // The whole description must match, so fragments that share an id but differ in size or
        // hot spot do not mix.
        if (s.in_use && s.shape_id == id && s.total == total && s.count == count && s.width == width &&
            s.height == height && s.hot_x == hot_x && s.hot_y == hot_y) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        for (auto& s : slots_) {
            if (!s.in_use) {
                slot = &s;
                break;
            }
        }
        if (slot == nullptr) {
            // With no slot free, the one touched longest ago is reused and its partial shape is
            // lost.
            slot = &*std::min_element(slots_.begin(), slots_.end(),
                                      [](const Slot& a, const Slot& b) { return a.stamp < b.stamp; });
        }
        slot->in_use = true;
        slot->shape_id = id;
        slot->total = total;
        slot->count = count;
        slot->width = width;
        slot->height = height;
        slot->hot_x = hot_x;
        slot->hot_y = hot_y;
        slot->mask = 0;
        slot->buffer.assign(total, 0);
    }
    slot->stamp = ++touch_clock_;

    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((slot->mask & bit) == 0) {
        std::memcpy(slot->buffer.data() + offset, data + kCursorFragmentHeader, data_length);
        slot->mask |= bit;
    }
    // Shifting a 64-bit value by 64 is undefined, so 64 fragments get their own case; a count of 2
    // gives binary 11.
    const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << count) - 1);
    if (slot->mask != all) return;

    CursorShape shape;
    shape.id = id;
    shape.width = width;
    shape.height = height;
    shape.hot_x = hot_x;
    shape.hot_y = hot_y;
    const bool decoded = decode_cursor_image(slot->buffer.data(), slot->buffer.size(), width, height, shape.rgba);
    // The slot is freed whatever the outcome, so a shape that fails can be sent again from the
    // start.
    slot->in_use = false;
    if (!decoded || !cursor_shape_valid(shape) ||
        cursor_shape_id(width, height, hot_x, hot_y, shape.rgba.data(), shape.rgba.size()) != id) {
        ++counters_.corrupt;
        return;
    }
    // The oldest waiting shape makes room; it stays in the shapes counter.
    if (completed_.size() >= kMaxPendingShapes) completed_.erase(completed_.begin());
    completed_.push_back(std::move(shape));
    ++counters_.shapes;
}

void CursorFeed::take(CursorFeedTake& out) {
    out.has_state = false;
    out.shapes.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_states_ > 0) {
        out.state = state_;
        out.has_state = true;
        // has_state_ and the sequence stay as they are, so later states are still compared with
        // the one already taken.
        pending_states_ = 0;
    }
    // The feed gets the caller's emptied vector in return, and no pixels are copied.
    completed_.swap(out.shapes);
}

CursorFeedCounters CursorFeed::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

}  // namespace tw
