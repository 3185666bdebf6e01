#pragma once
// The session window's six configurable hotkeys and the grammar of their spec
// ("--hotkeys", e.g. "menu=Ctrl+Alt+M;stats=F2").
#include <array>
#include <cstdint>
#include <string_view>

namespace tw {

// One binding: an SDL keycode (0 = none) and the modifiers that must be held.
struct Hotkey {
    std::uint32_t key = 0;
    std::uint8_t ctrl = 0;
    std::uint8_t alt = 0;
    std::uint8_t shift = 0;

    bool operator==(const Hotkey&) const = default;
};

// Indexes of the actions, always in this order.
enum HotkeyAction : std::size_t {
    kHotkeyStats = 0,
    kHotkeyMenu = 1,
    kHotkeyQuality = 2,
    kHotkeyMute = 3,
    kHotkeyFullscreen = 4,
    kHotkeyMouse = 5,
};
inline constexpr std::size_t kHotkeyCount = 6;

using Hotkeys = std::array<Hotkey, kHotkeyCount>;

// "stats", "menu", "quality", "mute", "fullscreen", "mouse".
std::string_view hotkey_action_name(std::size_t action);

// F1; Alt+Shift+E; Alt+Shift+Q; Alt+Shift+M; F11; Ctrl+Alt+M.
Hotkeys default_hotkeys();

// The bindings after applying `spec` to `defaults`. Bad entries are skipped;
// the first setting of an action wins; a binding already taken earlier in the text is
// refused; a default that an explicit binding took over is cleared.
Hotkeys parse_hotkeys(std::string_view spec, const Hotkeys& defaults);

// The binding at `action` is set and equals key and all three modifiers.
bool hotkey_matches(const Hotkeys& hotkeys, std::size_t action, std::uint32_t key, bool ctrl, bool alt, bool shift);

}  // namespace tw
