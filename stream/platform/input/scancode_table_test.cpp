/*
 * Checks the lookup that turns an SDL scancode and the Num Lock state into a Windows virtual key,
 * make code and prefix. Expected triples written out by hand pin down single keys, numbers without
 * a mapping must be refused, and a walk over the whole scancode range looks for two keys with one
 * identity. The tests share no state, so they can run in any order.
 */
#include "platform/input/scancode_table.h"

#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace tw::rawinput {
namespace {

TEST(ScancodeTable, RepresentativeKeysGiveTheirWindowsCodes) {
    struct Case {
        const char* name;
        SDL_Scancode scancode;
        bool num_lock;
        std::uint16_t vk;
        std::uint8_t make;
        std::uint8_t prefix;
    };
    // The rows favour keys that differ in one field only. Make code 0x1D serves Left Ctrl with no
    // prefix, Right Ctrl with E0 and Pause with E1, while the two Shift keys differ by make code,
    // 0x2A and 0x36. Keypad 8 changes its virtual key from 0x68 to 0x26 when Num Lock goes off but
    // keeps make code 0x48 without a prefix, which still tells it from the Up arrow.
    const Case cases[] = {
        {"A", SDL_SCANCODE_A, true, 0x41, 0x1E, 0},
        {"Z", SDL_SCANCODE_Z, true, 0x5A, 0x2C, 0},
        {"M", SDL_SCANCODE_M, true, 0x4D, 0x32, 0},
        {"1", SDL_SCANCODE_1, true, 0x31, 0x02, 0},
        {"0", SDL_SCANCODE_0, true, 0x30, 0x0B, 0},
        {"Escape", SDL_SCANCODE_ESCAPE, true, 0x1B, 0x01, 0},
        {"Return", SDL_SCANCODE_RETURN, true, 0x0D, 0x1C, 0},
        {"Space", SDL_SCANCODE_SPACE, true, 0x20, 0x39, 0},
        {"Grave", SDL_SCANCODE_GRAVE, true, 0xC0, 0x29, 0},
        {"Slash", SDL_SCANCODE_SLASH, true, 0xBF, 0x35, 0},
        {"F1", SDL_SCANCODE_F1, true, 0x70, 0x3B, 0},
        {"F11", SDL_SCANCODE_F11, true, 0x7A, 0x57, 0},
        {"F12", SDL_SCANCODE_F12, true, 0x7B, 0x58, 0},
        {"F13", SDL_SCANCODE_F13, true, 0x7C, 0x64, 0},
        {"F24", SDL_SCANCODE_F24, true, 0x87, 0x76, 0},
        {"Left Ctrl", SDL_SCANCODE_LCTRL, true, 0x11, 0x1D, 0},
        {"Right Ctrl (extended)", SDL_SCANCODE_RCTRL, true, 0x11, 0x1D, kScanE0},
        {"Left Shift", SDL_SCANCODE_LSHIFT, true, 0x10, 0x2A, 0},
        {"Right Shift (not extended)", SDL_SCANCODE_RSHIFT, true, 0x10, 0x36, 0},
        {"Left Alt", SDL_SCANCODE_LALT, true, 0x12, 0x38, 0},
        {"Right Alt (extended)", SDL_SCANCODE_RALT, true, 0x12, 0x38, kScanE0},
        {"Left Windows", SDL_SCANCODE_LGUI, true, 0x5B, 0x5B, kScanE0},
        {"Menu", SDL_SCANCODE_APPLICATION, true, 0x5D, 0x5D, kScanE0},
        {"Up arrow", SDL_SCANCODE_UP, true, 0x26, 0x48, kScanE0},
        {"Left arrow", SDL_SCANCODE_LEFT, true, 0x25, 0x4B, kScanE0},
        {"Insert", SDL_SCANCODE_INSERT, true, 0x2D, 0x52, kScanE0},
        {"Delete", SDL_SCANCODE_DELETE, true, 0x2E, 0x53, kScanE0},
        {"Page Down", SDL_SCANCODE_PAGEDOWN, true, 0x22, 0x51, kScanE0},
        {"Keypad Enter (extended)", SDL_SCANCODE_KP_ENTER, true, 0x0D, 0x1C, kScanE0},
        {"Keypad divide (extended)", SDL_SCANCODE_KP_DIVIDE, true, 0x6F, 0x35, kScanE0},
        {"Keypad multiply", SDL_SCANCODE_KP_MULTIPLY, true, 0x6A, 0x37, 0},
        {"Keypad 8, Num Lock on", SDL_SCANCODE_KP_8, true, 0x68, 0x48, 0},
        {"Keypad 8, Num Lock off", SDL_SCANCODE_KP_8, false, 0x26, 0x48, 0},
        {"Keypad 5, Num Lock off", SDL_SCANCODE_KP_5, false, 0x0C, 0x4C, 0},
        {"Keypad period, Num Lock off", SDL_SCANCODE_KP_PERIOD, false, 0x2E, 0x53, 0},
        {"Letters ignore Num Lock", SDL_SCANCODE_A, false, 0x41, 0x1E, 0},
        {"Num Lock", SDL_SCANCODE_NUMLOCKCLEAR, true, 0x90, 0x45, 0},
        {"Print Screen (extended)", SDL_SCANCODE_PRINTSCREEN, true, 0x2C, 0x37, kScanE0},
        {"Pause (E1 prefix)", SDL_SCANCODE_PAUSE, true, 0x13, 0x1D, kScanE1},
        {"ISO extra key", SDL_SCANCODE_NONUSBACKSLASH, true, 0xE2, 0x56, 0},
        {"Volume up (extended)", SDL_SCANCODE_VOLUMEUP, true, 0xAF, 0x30, kScanE0},
    };
    for (const auto& c : cases) {
        WindowsKey k;
        // A refused lookup ends the test here, since there would be no result to compare; the
        // field checks below carry on after a mismatch.
        ASSERT_TRUE(windows_key_for_scancode(c.scancode, c.num_lock, k)) << c.name;
        EXPECT_EQ(k.virtual_key, c.vk) << c.name;
        EXPECT_EQ(k.make_code, c.make) << c.name;
        EXPECT_EQ(k.prefix, c.prefix) << c.name;
    }
}

TEST(ScancodeTable, UnknownKeysAreRefused) {
    WindowsKey k;
    // Covers a negative number, SDL's unknown scancode 0, two keypad keys inside the range, the
    // first number past the range, and one far beyond it.
    for (int sc : {-1, 0, static_cast<int>(SDL_SCANCODE_KP_EQUALSAS400), static_cast<int>(SDL_SCANCODE_KP_HEXADECIMAL),
                   static_cast<int>(SDL_NUM_SCANCODES), 100000}) {
        EXPECT_FALSE(windows_key_for_scancode(sc, true, k)) << "scancode " << sc;
    }
}

TEST(ScancodeTable, NoTwoKeysShareAScanCode) {
    // The agent identifies a key by its make code and prefix; two table rows
    // with the same pair would make two keys one. The ISO key left of Enter
    // is the one physical key SDL names twice.
    std::map<std::pair<int, int>, int> seen;
    int mapped = 0;
    for (int sc = 0; sc < SDL_NUM_SCANCODES; ++sc) {
        if (sc == SDL_SCANCODE_NONUSHASH) continue;
        WindowsKey k;
        // Gaps in the table are allowed, so a refused scancode is skipped and not counted.
        if (!windows_key_for_scancode(sc, true, k)) continue;
        ++mapped;
        EXPECT_NE(k.make_code, 0) << "scancode " << sc;
        // On a duplicate, emplace leaves the first entry in place and returns it, so the message
        // can name both scancodes. The int conversions also make the codes print as numbers, not
        // characters.
        const auto [it, inserted] = seen.emplace(std::make_pair(int{k.make_code}, int{k.prefix}), sc);
        EXPECT_TRUE(inserted) << "scancodes " << it->second << " and " << sc << " share make code "
                              << int{k.make_code} << " prefix " << int{k.prefix};
    }
    // Without this floor, a lookup that refused everything would pass the loop above with nothing
    // compared.
    EXPECT_GT(mapped, 120);
}

}  // namespace
}  // namespace tw::rawinput
