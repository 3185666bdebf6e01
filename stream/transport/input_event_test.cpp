/*
 * Pins the input record's byte layout and its accessors. The first test compares whole records
 * with literal bytes, so a moved field, a changed type number or a stray nonzero byte fails it;
 * the second writes fields and reads them back through the accessors.
 */
#include "transport/input_event.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw {
namespace {

// A vector compares directly with the expected list.
std::vector<std::uint8_t> bytes_of(const InputEvent& e) { return {e.bytes.begin(), e.bytes.end()}; }

TEST(InputEvent, RecordsHaveTheWireLayoutOfTheirType) {
    // All eight bytes differ, so a swapped or shifted time byte shows; the lowest, 8, comes first
    // in the record.
    const std::uint64_t t = 0x0102030405060708ull;
    struct Case {
        const char* name;
        InputEvent event;
        std::vector<std::uint8_t> expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"move", make_mouse_move(-2, 300, 5, t),
         {1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xFE, 0xFF, 0x2C, 0x01, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"move clamped", make_mouse_move(40000, -40000, 0, t),
         {1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xFF, 0x7F, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"buttons", make_mouse_buttons(3, t),
         {1, 1, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"wheel", make_mouse_wheel(-120, t),
         {1, 2, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0x88, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"key down", make_key(true, 0xA3, 0x1D, 2, t),
         {1, 3, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xA3, 0, 0x1D, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"key up", make_key(false, 0x41, 0x1E, 1, t),
         {1, 4, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x41, 0, 0x1E, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"pointer", make_pointer_absolute(0x1234, 65535, 4, t),
         {1, 9, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x34, 0x12, 0xFF, 0xFF, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"feedback", make_cursor_feedback(true, 0xAABBCCDD, t),
         {1, 10, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 1, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"keyframe", make_input_event(InputEventType::KeyframeRequest, t),
         {1, 7, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(bytes_of(c.event), c.expected) << c.name;
}

TEST(InputEvent, AccessorsReadBackWhatWasWritten) {
    auto e = make_pointer_absolute(10, 20, 1, 123456789012ull);
    // Set after the record is built, as sealing does; the checks below show that the neighbouring
    // fields survive it.
    e.set_sequence(0xBEEF);
    EXPECT_EQ(e.version(), 1);
    EXPECT_EQ(e.type(), 9);
    EXPECT_EQ(e.sequence(), 0xBEEF);
    EXPECT_EQ(e.time_us(), 123456789012ull);
    EXPECT_EQ(e.buttons(), 1);
    // Plain numbers instead of enumerators, so renumbering a type fails here.
    EXPECT_TRUE(input_event_has_buttons(0));
    EXPECT_TRUE(input_event_has_buttons(1));
    EXPECT_TRUE(input_event_has_buttons(9));
    EXPECT_FALSE(input_event_has_buttons(2));
    // Type 10 keeps its shape id at byte 16, which must not be taken for buttons.
    EXPECT_FALSE(input_event_has_buttons(10));
}

}  // namespace
}  // namespace tw
