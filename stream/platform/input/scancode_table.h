#pragma once
// The one translation from SDL's physical key codes (USB HID usages) to the
// codes the agent injects on the host: Windows virtual-key codes and set-1
// (XT) make codes with their E0/E1 prefix flags, as Windows raw input reports
// them.
#include <cstdint>

namespace tw::rawinput {

// Prefix flags, as in the raw keyboard flags byte.
inline constexpr std::uint8_t kScanE0 = 0x02;
inline constexpr std::uint8_t kScanE1 = 0x04;

struct WindowsKey {
    std::uint16_t virtual_key = 0;
    std::uint8_t make_code = 0;  // set-1 make code without its prefix
    std::uint8_t prefix = 0;     // kScanE0, kScanE1 or 0
};

// False for a key the table does not know. Keypad digits and the keypad
// decimal report their navigation keys (VK_HOME, VK_UP, ...) while Num Lock is
// off, as Windows does; the make code stays the same. Shift, Ctrl and Alt
// report the side-neutral virtual keys (VK_SHIFT, VK_CONTROL, VK_MENU); the
// side is in the make code and the E0 flag. Positional keys carry the
// US-layout virtual keys.
bool windows_key_for_scancode(int sdl_scancode, bool num_lock, WindowsKey& out);

}  // namespace tw::rawinput
