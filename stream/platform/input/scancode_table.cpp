/*
 * Translates SDL scancodes to Windows virtual keys and set-1 make codes by table lookup. kRows
 * holds one row per known key, kIndex turns the rows into an array of pointers indexed by
 * scancode, and windows_key_for_scancode checks the range, follows the pointer and copies the
 * codes out. Everything is constant data built at compile time, so a lookup takes one array access
 * and needs no setup or locking. To support another key, adding a row is enough; the index picks
 * it up by itself.
 */
#include "platform/input/scancode_table.h"

#include <SDL_scancode.h>

#include <array>

namespace tw::rawinput {
namespace {

// One key and its codes. The make code and prefix belong together: Home and keypad 7 both have
// make code 0x47, and just the E0 prefix on Home separates them. Two rows may share all their
// codes, as SDL_SCANCODE_BACKSLASH and SDL_SCANCODE_NONUSHASH do, so the table cannot be turned
// round into a unique scancode. The last field is nonzero just for keypad 0 to 9 and the keypad
// decimal.
struct Row {
    SDL_Scancode scancode;
    std::uint16_t vk;
    std::uint8_t make;
    std::uint8_t prefix;
    std::uint16_t vk_num_lock_off;  // 0: the same as vk
};

// Short names to keep the rows narrow. The prefix column holds these flag bits, 0x02 and 0x04, and
// not the bytes 0xE0 and 0xE1 that a keyboard sends.
constexpr std::uint8_t E0 = kScanE0;
constexpr std::uint8_t E1 = kScanE1;

// Windows virtual-key codes used below (numeric values of the public codes).
enum : std::uint16_t {
    // Letters and digits are missing because their virtual keys equal their ASCII codes, so the
    // rows write 'A' (0x41) or '1' (0x31). The enum is unscoped so that runs of keys can be
    // written as sums: F5 is VK_F1 + 4 = 0x74 and keypad 4 is VK_NUMPAD0 + 4 = 0x64. No value may
    // be 0, as a 0 in the Num Lock column means there is no second code. The Windows headers
    // define the same names as macros, so including them above this point would break the enum.
    VK_BACK = 0x08, VK_TAB = 0x09, VK_CLEAR = 0x0C, VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CONTROL = 0x11,
    VK_MENU = 0x12, VK_PAUSE = 0x13, VK_CAPITAL = 0x14, VK_ESCAPE = 0x1B, VK_SPACE = 0x20, VK_PRIOR = 0x21,
    VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28,
    VK_SNAPSHOT = 0x2C, VK_INSERT = 0x2D, VK_DELETE = 0x2E, VK_LWIN = 0x5B, VK_RWIN = 0x5C, VK_APPS = 0x5D,
    VK_SLEEP = 0x5F, VK_NUMPAD0 = 0x60, VK_MULTIPLY = 0x6A, VK_ADD = 0x6B, VK_SUBTRACT = 0x6D, VK_DECIMAL = 0x6E,
    VK_DIVIDE = 0x6F, VK_F1 = 0x70, VK_F13 = 0x7C, VK_NUMLOCK = 0x90, VK_SCROLL = 0x91,
    VK_BROWSER_BACK = 0xA6, VK_BROWSER_FORWARD = 0xA7, VK_BROWSER_REFRESH = 0xA8, VK_BROWSER_STOP = 0xA9,
    VK_BROWSER_SEARCH = 0xAA, VK_BROWSER_FAVORITES = 0xAB, VK_BROWSER_HOME = 0xAC, VK_VOLUME_MUTE = 0xAD,
    VK_VOLUME_DOWN = 0xAE, VK_VOLUME_UP = 0xAF, VK_MEDIA_NEXT_TRACK = 0xB0, VK_MEDIA_PREV_TRACK = 0xB1,
    VK_MEDIA_STOP = 0xB2, VK_MEDIA_PLAY_PAUSE = 0xB3, VK_LAUNCH_MAIL = 0xB4, VK_LAUNCH_MEDIA_SELECT = 0xB5,
    VK_LAUNCH_APP1 = 0xB6, VK_LAUNCH_APP2 = 0xB7, VK_OEM_1 = 0xBA, VK_OEM_PLUS = 0xBB, VK_OEM_COMMA = 0xBC,
    VK_OEM_MINUS = 0xBD, VK_OEM_PERIOD = 0xBE, VK_OEM_2 = 0xBF, VK_OEM_3 = 0xC0, VK_ABNT_C1 = 0xC1,
    VK_OEM_4 = 0xDB, VK_OEM_5 = 0xDC, VK_OEM_6 = 0xDD, VK_OEM_7 = 0xDE, VK_OEM_102 = 0xE2,
    VK_KANA = 0x15, VK_HANJA = 0x19, VK_CONVERT = 0x1C, VK_NONCONVERT = 0x1D,
};

// clang-format off
constexpr Row kRows[] = {
    // Letters (US positions).
    {SDL_SCANCODE_A, 'A', 0x1E, 0, 0}, {SDL_SCANCODE_B, 'B', 0x30, 0, 0}, {SDL_SCANCODE_C, 'C', 0x2E, 0, 0},
    {SDL_SCANCODE_D, 'D', 0x20, 0, 0}, {SDL_SCANCODE_E, 'E', 0x12, 0, 0}, {SDL_SCANCODE_F, 'F', 0x21, 0, 0},
    {SDL_SCANCODE_G, 'G', 0x22, 0, 0}, {SDL_SCANCODE_H, 'H', 0x23, 0, 0}, {SDL_SCANCODE_I, 'I', 0x17, 0, 0},
    {SDL_SCANCODE_J, 'J', 0x24, 0, 0}, {SDL_SCANCODE_K, 'K', 0x25, 0, 0}, {SDL_SCANCODE_L, 'L', 0x26, 0, 0},
    {SDL_SCANCODE_M, 'M', 0x32, 0, 0}, {SDL_SCANCODE_N, 'N', 0x31, 0, 0}, {SDL_SCANCODE_O, 'O', 0x18, 0, 0},
    {SDL_SCANCODE_P, 'P', 0x19, 0, 0}, {SDL_SCANCODE_Q, 'Q', 0x10, 0, 0}, {SDL_SCANCODE_R, 'R', 0x13, 0, 0},
    {SDL_SCANCODE_S, 'S', 0x1F, 0, 0}, {SDL_SCANCODE_T, 'T', 0x14, 0, 0}, {SDL_SCANCODE_U, 'U', 0x16, 0, 0},
    {SDL_SCANCODE_V, 'V', 0x2F, 0, 0}, {SDL_SCANCODE_W, 'W', 0x11, 0, 0}, {SDL_SCANCODE_X, 'X', 0x2D, 0, 0},
    {SDL_SCANCODE_Y, 'Y', 0x15, 0, 0}, {SDL_SCANCODE_Z, 'Z', 0x2C, 0, 0},
    // Digit row.
    {SDL_SCANCODE_1, '1', 0x02, 0, 0}, {SDL_SCANCODE_2, '2', 0x03, 0, 0}, {SDL_SCANCODE_3, '3', 0x04, 0, 0},
    {SDL_SCANCODE_4, '4', 0x05, 0, 0}, {SDL_SCANCODE_5, '5', 0x06, 0, 0}, {SDL_SCANCODE_6, '6', 0x07, 0, 0},
    {SDL_SCANCODE_7, '7', 0x08, 0, 0}, {SDL_SCANCODE_8, '8', 0x09, 0, 0}, {SDL_SCANCODE_9, '9', 0x0A, 0, 0},
    {SDL_SCANCODE_0, '0', 0x0B, 0, 0},
    // Main block.
    {SDL_SCANCODE_RETURN, VK_RETURN, 0x1C, 0, 0}, {SDL_SCANCODE_ESCAPE, VK_ESCAPE, 0x01, 0, 0},
    {SDL_SCANCODE_BACKSPACE, VK_BACK, 0x0E, 0, 0}, {SDL_SCANCODE_TAB, VK_TAB, 0x0F, 0, 0},
    {SDL_SCANCODE_SPACE, VK_SPACE, 0x39, 0, 0}, {SDL_SCANCODE_MINUS, VK_OEM_MINUS, 0x0C, 0, 0},
    {SDL_SCANCODE_EQUALS, VK_OEM_PLUS, 0x0D, 0, 0}, {SDL_SCANCODE_LEFTBRACKET, VK_OEM_4, 0x1A, 0, 0},
    {SDL_SCANCODE_RIGHTBRACKET, VK_OEM_6, 0x1B, 0, 0}, {SDL_SCANCODE_BACKSLASH, VK_OEM_5, 0x2B, 0, 0},
    {SDL_SCANCODE_NONUSHASH, VK_OEM_5, 0x2B, 0, 0}, {SDL_SCANCODE_SEMICOLON, VK_OEM_1, 0x27, 0, 0},
    {SDL_SCANCODE_APOSTROPHE, VK_OEM_7, 0x28, 0, 0}, {SDL_SCANCODE_GRAVE, VK_OEM_3, 0x29, 0, 0},
    {SDL_SCANCODE_COMMA, VK_OEM_COMMA, 0x33, 0, 0}, {SDL_SCANCODE_PERIOD, VK_OEM_PERIOD, 0x34, 0, 0},
    {SDL_SCANCODE_SLASH, VK_OEM_2, 0x35, 0, 0}, {SDL_SCANCODE_CAPSLOCK, VK_CAPITAL, 0x3A, 0, 0},
    {SDL_SCANCODE_NONUSBACKSLASH, VK_OEM_102, 0x56, 0, 0},
    // Function keys.
    {SDL_SCANCODE_F1, VK_F1 + 0, 0x3B, 0, 0}, {SDL_SCANCODE_F2, VK_F1 + 1, 0x3C, 0, 0},
    {SDL_SCANCODE_F3, VK_F1 + 2, 0x3D, 0, 0}, {SDL_SCANCODE_F4, VK_F1 + 3, 0x3E, 0, 0},
    {SDL_SCANCODE_F5, VK_F1 + 4, 0x3F, 0, 0}, {SDL_SCANCODE_F6, VK_F1 + 5, 0x40, 0, 0},
    {SDL_SCANCODE_F7, VK_F1 + 6, 0x41, 0, 0}, {SDL_SCANCODE_F8, VK_F1 + 7, 0x42, 0, 0},
    {SDL_SCANCODE_F9, VK_F1 + 8, 0x43, 0, 0}, {SDL_SCANCODE_F10, VK_F1 + 9, 0x44, 0, 0},
    {SDL_SCANCODE_F11, VK_F1 + 10, 0x57, 0, 0}, {SDL_SCANCODE_F12, VK_F1 + 11, 0x58, 0, 0},
    {SDL_SCANCODE_F13, VK_F13 + 0, 0x64, 0, 0}, {SDL_SCANCODE_F14, VK_F13 + 1, 0x65, 0, 0},
    {SDL_SCANCODE_F15, VK_F13 + 2, 0x66, 0, 0}, {SDL_SCANCODE_F16, VK_F13 + 3, 0x67, 0, 0},
    {SDL_SCANCODE_F17, VK_F13 + 4, 0x68, 0, 0}, {SDL_SCANCODE_F18, VK_F13 + 5, 0x69, 0, 0},
    {SDL_SCANCODE_F19, VK_F13 + 6, 0x6A, 0, 0}, {SDL_SCANCODE_F20, VK_F13 + 7, 0x6B, 0, 0},
    {SDL_SCANCODE_F21, VK_F13 + 8, 0x6C, 0, 0}, {SDL_SCANCODE_F22, VK_F13 + 9, 0x6D, 0, 0},
    {SDL_SCANCODE_F23, VK_F13 + 10, 0x6E, 0, 0}, {SDL_SCANCODE_F24, VK_F13 + 11, 0x76, 0, 0},
    // Print Screen, Scroll Lock, Pause.
    {SDL_SCANCODE_PRINTSCREEN, VK_SNAPSHOT, 0x37, E0, 0}, {SDL_SCANCODE_SCROLLLOCK, VK_SCROLL, 0x46, 0, 0},
    {SDL_SCANCODE_PAUSE, VK_PAUSE, 0x1D, E1, 0},
    // Navigation block (extended).
    {SDL_SCANCODE_INSERT, VK_INSERT, 0x52, E0, 0}, {SDL_SCANCODE_HOME, VK_HOME, 0x47, E0, 0},
    {SDL_SCANCODE_PAGEUP, VK_PRIOR, 0x49, E0, 0}, {SDL_SCANCODE_DELETE, VK_DELETE, 0x53, E0, 0},
    {SDL_SCANCODE_END, VK_END, 0x4F, E0, 0}, {SDL_SCANCODE_PAGEDOWN, VK_NEXT, 0x51, E0, 0},
    {SDL_SCANCODE_RIGHT, VK_RIGHT, 0x4D, E0, 0}, {SDL_SCANCODE_LEFT, VK_LEFT, 0x4B, E0, 0},
    {SDL_SCANCODE_DOWN, VK_DOWN, 0x50, E0, 0}, {SDL_SCANCODE_UP, VK_UP, 0x48, E0, 0},
    // Keypad.
    {SDL_SCANCODE_NUMLOCKCLEAR, VK_NUMLOCK, 0x45, 0, 0}, {SDL_SCANCODE_KP_DIVIDE, VK_DIVIDE, 0x35, E0, 0},
    {SDL_SCANCODE_KP_MULTIPLY, VK_MULTIPLY, 0x37, 0, 0}, {SDL_SCANCODE_KP_MINUS, VK_SUBTRACT, 0x4A, 0, 0},
    {SDL_SCANCODE_KP_PLUS, VK_ADD, 0x4E, 0, 0}, {SDL_SCANCODE_KP_ENTER, VK_RETURN, 0x1C, E0, 0},
    {SDL_SCANCODE_KP_1, VK_NUMPAD0 + 1, 0x4F, 0, VK_END}, {SDL_SCANCODE_KP_2, VK_NUMPAD0 + 2, 0x50, 0, VK_DOWN},
    {SDL_SCANCODE_KP_3, VK_NUMPAD0 + 3, 0x51, 0, VK_NEXT}, {SDL_SCANCODE_KP_4, VK_NUMPAD0 + 4, 0x4B, 0, VK_LEFT},
    {SDL_SCANCODE_KP_5, VK_NUMPAD0 + 5, 0x4C, 0, VK_CLEAR}, {SDL_SCANCODE_KP_6, VK_NUMPAD0 + 6, 0x4D, 0, VK_RIGHT},
    {SDL_SCANCODE_KP_7, VK_NUMPAD0 + 7, 0x47, 0, VK_HOME}, {SDL_SCANCODE_KP_8, VK_NUMPAD0 + 8, 0x48, 0, VK_UP},
    {SDL_SCANCODE_KP_9, VK_NUMPAD0 + 9, 0x49, 0, VK_PRIOR}, {SDL_SCANCODE_KP_0, VK_NUMPAD0, 0x52, 0, VK_INSERT},
    {SDL_SCANCODE_KP_PERIOD, VK_DECIMAL, 0x53, 0, VK_DELETE},
    // Modifiers: side-neutral virtual keys, the side in the make code and E0.
    {SDL_SCANCODE_LCTRL, VK_CONTROL, 0x1D, 0, 0}, {SDL_SCANCODE_RCTRL, VK_CONTROL, 0x1D, E0, 0},
    {SDL_SCANCODE_LSHIFT, VK_SHIFT, 0x2A, 0, 0}, {SDL_SCANCODE_RSHIFT, VK_SHIFT, 0x36, 0, 0},
    {SDL_SCANCODE_LALT, VK_MENU, 0x38, 0, 0}, {SDL_SCANCODE_RALT, VK_MENU, 0x38, E0, 0},
    {SDL_SCANCODE_LGUI, VK_LWIN, 0x5B, E0, 0}, {SDL_SCANCODE_RGUI, VK_RWIN, 0x5C, E0, 0},
    {SDL_SCANCODE_APPLICATION, VK_APPS, 0x5D, E0, 0},
    // International keys.
    {SDL_SCANCODE_INTERNATIONAL1, VK_ABNT_C1, 0x73, 0, 0}, {SDL_SCANCODE_INTERNATIONAL2, VK_KANA, 0x70, 0, 0},
    {SDL_SCANCODE_INTERNATIONAL4, VK_CONVERT, 0x79, 0, 0}, {SDL_SCANCODE_INTERNATIONAL5, VK_NONCONVERT, 0x7B, 0, 0},
    {SDL_SCANCODE_LANG1, VK_KANA, 0x72, 0, 0}, {SDL_SCANCODE_LANG2, VK_HANJA, 0x71, 0, 0},
    // Media and browser keys (all extended).
    {SDL_SCANCODE_MUTE, VK_VOLUME_MUTE, 0x20, E0, 0}, {SDL_SCANCODE_VOLUMEDOWN, VK_VOLUME_DOWN, 0x2E, E0, 0},
    {SDL_SCANCODE_VOLUMEUP, VK_VOLUME_UP, 0x30, E0, 0},
    {SDL_SCANCODE_AUDIONEXT, VK_MEDIA_NEXT_TRACK, 0x19, E0, 0},
    {SDL_SCANCODE_AUDIOPREV, VK_MEDIA_PREV_TRACK, 0x10, E0, 0}, {SDL_SCANCODE_AUDIOSTOP, VK_MEDIA_STOP, 0x24, E0, 0},
    {SDL_SCANCODE_AUDIOPLAY, VK_MEDIA_PLAY_PAUSE, 0x22, E0, 0}, {SDL_SCANCODE_MAIL, VK_LAUNCH_MAIL, 0x6C, E0, 0},
    {SDL_SCANCODE_MEDIASELECT, VK_LAUNCH_MEDIA_SELECT, 0x6D, E0, 0},
    {SDL_SCANCODE_COMPUTER, VK_LAUNCH_APP1, 0x6B, E0, 0}, {SDL_SCANCODE_CALCULATOR, VK_LAUNCH_APP2, 0x21, E0, 0},
    {SDL_SCANCODE_AC_SEARCH, VK_BROWSER_SEARCH, 0x65, E0, 0}, {SDL_SCANCODE_AC_HOME, VK_BROWSER_HOME, 0x32, E0, 0},
    {SDL_SCANCODE_AC_BACK, VK_BROWSER_BACK, 0x6A, E0, 0}, {SDL_SCANCODE_AC_FORWARD, VK_BROWSER_FORWARD, 0x69, E0, 0},
    {SDL_SCANCODE_AC_STOP, VK_BROWSER_STOP, 0x68, E0, 0}, {SDL_SCANCODE_AC_REFRESH, VK_BROWSER_REFRESH, 0x67, E0, 0},
    {SDL_SCANCODE_AC_BOOKMARKS, VK_BROWSER_FAVORITES, 0x66, E0, 0}, {SDL_SCANCODE_SLEEP, VK_SLEEP, 0x5F, E0, 0},
};
// clang-format on

// Index by scancode, built once from the rows above.
struct Index {
    // The braces set every entry to null, and an entry that no row fills stays null, which marks a
    // key the table does not know.
    std::array<const Row*, SDL_NUM_SCANCODES> by_scancode{};
    // Runs at compile time because kIndex is constexpr, so a row whose scancode lies outside the
    // array stops the build instead of writing out of bounds. Two rows with the same scancode are
    // not reported: the later one wins.
    constexpr Index() {
        // The loop variable must be a reference. The stored address then points into kRows, which
        // lives as long as the program; the address of a copy would be gone after each step.
        for (const auto& r : kRows) by_scancode[static_cast<std::size_t>(r.scancode)] = &r;
    }
};
// Must come after kRows, whose contents the constructor reads while compiling.
constexpr Index kIndex;

}  // namespace

// Writes out just on success and leaves it untouched when it returns false, so a caller must check
// the result before using the codes. For keypad 7 with Num Lock on it gives virtual key 0x67, make
// code 0x47 and no prefix; with Num Lock off the virtual key becomes 0x24, the same as Home. Shift
// is not an input, so it has no influence on the keypad keys.
bool windows_key_for_scancode(int sdl_scancode, bool num_lock, WindowsKey& out) {
    // Comes before the cast below, which would turn a negative number into a huge index. Zero is
    // SDL_SCANCODE_UNKNOWN and is refused along with the negative values.
    if (sdl_scancode <= 0 || sdl_scancode >= SDL_NUM_SCANCODES) return false;
    const Row* row = kIndex.by_scancode[static_cast<std::size_t>(sdl_scancode)];
    // Reached for scancodes SDL defines but no row covers, such as SDL_SCANCODE_KP_HEXADECIMAL.
    if (row == nullptr) return false;
    // Num Lock matters just for rows that have a second code. Keypad 4 without Num Lock gives
    // VK_LEFT, 0x25, while A has 0 in that column and gives 0x41 in both states.
    out.virtual_key = (!num_lock && row->vk_num_lock_off != 0) ? row->vk_num_lock_off : row->vk;
    // Make code and prefix do not depend on Num Lock, because they name the physical key. Keypad 4
    // keeps 0x4B without a prefix even when it reports VK_LEFT, and the real left arrow has 0x4B
    // with E0.
    out.make_code = row->make;
    out.prefix = row->prefix;
    return true;
}

}  // namespace tw::rawinput
