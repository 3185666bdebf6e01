#pragma once
// The host cursor as the agent sends it: the pointer state and the cursor
// shapes in fragments, carried as the payload of cursor datagrams (media kind
// 3). The feed keeps the newest state, puts shapes back together, checks each
// against its id, and holds the results until the client cursor takes them on
// the main thread.
//
// Payloads start with version 1 and a kind byte: 1 state (20 bytes), 2 shape
// fragment (24-byte header and 1..1100 bytes of run-length coded RGBA).
// Bad payloads are counted, never trusted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tw {

struct CursorState {
    bool visible = false;        // flags bit 0
    std::uint32_t shape_id = 0;  // 0: none
    std::int32_t x = 0;          // pointer on the host's screen, pixels
    std::int32_t y = 0;
    std::uint16_t screen_width = 0;
    std::uint16_t screen_height = 0;
};

struct CursorShape {
    std::uint32_t id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hot_x = 0;
    std::uint16_t hot_y = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, R G B A, rows from the top
};

struct CursorFeedCounters {
    std::uint64_t states = 0;     // accepted states
    std::uint64_t stale = 0;      // states older than the kept one
    std::uint64_t fragments = 0;  // accepted shape fragments
    std::uint64_t shapes = 0;     // completed valid shapes
    std::uint64_t rejected = 0;   // payloads that break a format rule
    std::uint64_t corrupt = 0;    // complete shapes that did not decode or hash to their id
};

// What the client cursor takes in one go.
struct CursorFeedTake {
    bool has_state = false;  // a state came since the last take
    CursorState state;
    std::vector<CursorShape> shapes;  // completed since the last take, oldest first
};

inline constexpr std::size_t kCursorStateSize = 20;
inline constexpr std::size_t kCursorFragmentHeader = 24;
inline constexpr std::size_t kCursorFragmentData = 1100;
inline constexpr std::size_t kCursorMaxFragments = 64;
inline constexpr std::size_t kCursorMaxEncoded = kCursorMaxFragments * kCursorFragmentData;  // 70,400
inline constexpr std::uint16_t kCursorMaxSide = 256;

class CursorFeed {
public:
    CursorFeed();

    // One opened cursor payload; sequence is the frame id of its media header.
    void on_datagram(std::uint32_t sequence, const std::uint8_t* data, std::size_t length);

    // Takes the newest state when one came since the last take (clearing the
    // pending count) and swaps the completed shapes out.
    void take(CursorFeedTake& out);
    CursorFeedCounters counters() const;

private:
    struct Slot {
        bool in_use = false;
        std::uint32_t shape_id = 0;
        std::uint32_t total = 0;
        std::uint8_t count = 0;
        std::uint16_t width = 0, height = 0, hot_x = 0, hot_y = 0;
        std::uint64_t mask = 0;
        std::uint64_t stamp = 0;
        std::vector<std::uint8_t> buffer;
    };
    static constexpr std::size_t kSlots = 3;
    static constexpr std::size_t kMaxPendingShapes = 8;

    void on_state(std::uint32_t sequence, const std::uint8_t* data, std::size_t length);
    void on_fragment(const std::uint8_t* data, std::size_t length);

    mutable std::mutex mutex_;
    std::array<Slot, kSlots> slots_;
    std::uint64_t touch_clock_ = 0;
    CursorState state_;
    std::int32_t state_sequence_ = 0;
    bool has_state_ = false;
    std::uint32_t pending_states_ = 0;
    std::vector<CursorShape> completed_;
    CursorFeedCounters counters_;
};

// Decodes the run-length coded image: true only when the items use up the
// bytes exactly and give exactly width * height pixels.
bool decode_cursor_image(const std::uint8_t* encoded, std::size_t length, std::uint16_t width,
                         std::uint16_t height, std::vector<std::uint8_t>& rgba);
// FNV-1a 32 over width, height, hot x, hot y (u16 little-endian each) and the
// pixel bytes; 0 becomes 1.
std::uint32_t cursor_shape_id(std::uint16_t width, std::uint16_t height, std::uint16_t hot_x, std::uint16_t hot_y,
                              const std::uint8_t* rgba, std::size_t length);
// Size, hot spot and pixel count agree.
bool cursor_shape_valid(const CursorShape& shape);

}  // namespace tw
