/*
 * Turns a text spec such as "stats=F2;mute=Ctrl+M" into a table holding one binding per action,
 * and tests key presses against that table. parse_hotkeys starts from a table of defaults, lays
 * the entries it understands over it, then clears defaults that collide with them. An entry that
 * can't be read is skipped and the rest still apply. The functions keep no state between calls, so
 * the caller holds the table and passes it to hotkey_matches.
 */
#include "common/hotkeys.h"

#include <SDL.h>

#include <optional>
#include <string>
#include <vector>

namespace tw {
namespace {

// The position is the action index, so the order must follow the kHotkey constants used in
// default_hotkeys.
constexpr std::string_view kActionNames[kHotkeyCount] = {"stats", "menu", "quality", "mute", "fullscreen", "mouse"};

struct NamedKey {
    std::string_view name;
    std::uint32_t key;
};

constexpr NamedKey kNamedKeys[] = {
    {"Space", SDLK_SPACE}, {"Insert", SDLK_INSERT},     {"Delete", SDLK_DELETE}, {"Home", SDLK_HOME},
    {"End", SDLK_END},     {"PageUp", SDLK_PAGEUP},     {"PageDown", SDLK_PAGEDOWN}, {"Left", SDLK_LEFT},
    {"Right", SDLK_RIGHT}, {"Up", SDLK_UP},             {"Down", SDLK_DOWN},
};

constexpr std::uint32_t kFunctionKeys[12] = {SDLK_F1, SDLK_F2, SDLK_F3, SDLK_F4,  SDLK_F5,  SDLK_F6,
                                             SDLK_F7, SDLK_F8, SDLK_F9, SDLK_F10, SDLK_F11, SDLK_F12};

// The parts are views into the text and must not outlive it. There is always at least one part,
// even for empty text, which is what lets parse_binding call back() unchecked.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::optional<std::uint32_t> key_from_name(std::string_view name) {
    if (name.size() == 1) {
        const char c = name[0];
        // SDL key codes for letters are the lower-case characters, so "M" and "m" name the same
        // key. Longer names must match in case.
        if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return static_cast<std::uint32_t>(c);
        return std::nullopt;
    }
    // "F12" gives 1, then 1 * 10 + 2 = 12, and so index 11. "F0" and "F13" fail the range check.
    if ((name.size() == 2 || name.size() == 3) && name[0] == 'F') {
        int number = 0;
        for (std::size_t i = 1; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') return std::nullopt;
            number = number * 10 + (name[i] - '0');
        }
        if (number < 1 || number > 12) return std::nullopt;
        return kFunctionKeys[number - 1];
    }
    for (const NamedKey& named : kNamedKeys)
        if (named.name == name) return named.key;
    return std::nullopt;
}

// "Ctrl+Alt+M" into a binding; nothing when any part is not understood.
std::optional<Hotkey> parse_binding(std::string_view text) {
    const std::vector<std::string_view> parts = split(text, '+');
    Hotkey binding;
    // Every part but the last must be a modifier. A trailing '+' leaves an empty last part, which
    // key_from_name rejects.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "Ctrl") {
            binding.ctrl = 1;
        } else if (parts[i] == "Alt") {
            binding.alt = 1;
        } else if (parts[i] == "Shift") {
            binding.shift = 1;
        } else {
            return std::nullopt;
        }
    }
    const std::optional<std::uint32_t> key = key_from_name(parts.back());
    if (!key) return std::nullopt;
    binding.key = *key;
    return binding;
}

std::optional<std::size_t> action_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kHotkeyCount; ++i)
        if (kActionNames[i] == name) return i;
    return std::nullopt;
}

}  // namespace

std::string_view hotkey_action_name(std::size_t action) {
    return action < kHotkeyCount ? kActionNames[action] : std::string_view();
}

Hotkeys default_hotkeys() {
    Hotkeys h;
    h[kHotkeyStats] = Hotkey{SDLK_F1, 0, 0, 0};
    h[kHotkeyMenu] = Hotkey{SDLK_e, 0, 1, 1};
    h[kHotkeyQuality] = Hotkey{SDLK_q, 0, 1, 1};
    h[kHotkeyMute] = Hotkey{SDLK_m, 0, 1, 1};
    h[kHotkeyFullscreen] = Hotkey{SDLK_F11, 0, 0, 0};
    h[kHotkeyMouse] = Hotkey{SDLK_m, 1, 1, 0};
    return h;
}

Hotkeys parse_hotkeys(std::string_view spec, const Hotkeys& defaults) {
    Hotkeys result = defaults;
    std::array<bool, kHotkeyCount> set{};

    for (std::string_view entry : split(spec, ';')) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::optional<Hotkey> binding = parse_binding(entry.substr(eq + 1));
        if (!binding) continue;
        const std::optional<std::size_t> action = action_from_name(entry.substr(0, eq));
        // The first usable entry for an action wins; later ones are ignored.
        if (!action || set[*action]) continue;
        bool taken = false;
        // Only explicit bindings block an entry here. A clash with a default is settled after the
        // loop, so the order of entries can't make a default win.
        for (std::size_t i = 0; i < kHotkeyCount; ++i)
            if (set[i] && result[i] == *binding) taken = true;
        if (taken) continue;
        result[*action] = *binding;
        set[*action] = true;
    }

    // One key never triggers two actions: a default that an explicit binding
    // now uses is cleared.
    for (std::size_t i = 0; i < kHotkeyCount; ++i) {
        // With default_hotkeys as the defaults, "stats=F11" keeps F11 for stats and leaves
        // fullscreen without a key.
        if (set[i]) continue;
        for (std::size_t j = 0; j < kHotkeyCount; ++j) {
            if (set[j] && result[j] == result[i]) {
                result[i] = Hotkey{};
                break;
            }
        }
    }
    return result;
}

bool hotkey_matches(const Hotkeys& hotkeys, std::size_t action, std::uint32_t key, bool ctrl, bool alt, bool shift) {
    if (action >= kHotkeyCount) return false;
    const Hotkey& h = hotkeys[action];
    // Modifiers must match exactly, so a plain F1 binding ignores Ctrl+F1. Key 0 means unbound and
    // never matches, even if the pressed key's code is 0.
    return h.key != 0 && h.key == key && (h.ctrl != 0) == ctrl && (h.alt != 0) == alt && (h.shift != 0) == shift;
}

}  // namespace tw
