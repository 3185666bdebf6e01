#include "common/hotkeys.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

Hotkey key(std::uint32_t k, int ctrl = 0, int alt = 0, int shift = 0) {
    return Hotkey{k, static_cast<std::uint8_t>(ctrl), static_cast<std::uint8_t>(alt), static_cast<std::uint8_t>(shift)};
}

TEST(Hotkeys, DefaultsInActionOrder) {
    const Hotkeys d = default_hotkeys();
    EXPECT_EQ(d[kHotkeyStats], key(SDLK_F1));
    EXPECT_EQ(d[kHotkeyMenu], key(SDLK_e, 0, 1, 1));
    EXPECT_EQ(d[kHotkeyQuality], key(SDLK_q, 0, 1, 1));
    EXPECT_EQ(d[kHotkeyMute], key(SDLK_m, 0, 1, 1));
    EXPECT_EQ(d[kHotkeyFullscreen], key(SDLK_F11));
    EXPECT_EQ(d[kHotkeyMouse], key(SDLK_m, 1, 1, 0));
    EXPECT_EQ(hotkey_action_name(kHotkeyStats), "stats");
    EXPECT_EQ(hotkey_action_name(kHotkeyMouse), "mouse");
}

struct GrammarCase {
    const char* spec;
    // Expected bindings; unlisted actions keep their defaults.
    std::vector<std::pair<std::size_t, Hotkey>> expected;
};

class HotkeyGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(HotkeyGrammar, Applies) {
    const GrammarCase& c = GetParam();
    Hotkeys want = default_hotkeys();
    for (const auto& [action, binding] : c.expected) want[action] = binding;
    const Hotkeys got = parse_hotkeys(c.spec, default_hotkeys());
    for (std::size_t i = 0; i < kHotkeyCount; ++i) {
        EXPECT_EQ(got[i], want[i]) << "spec \"" << c.spec << "\", action " << hotkey_action_name(i) << ": key "
                                   << got[i].key << " ctrl " << int(got[i].ctrl) << " alt " << int(got[i].alt)
                                   << " shift " << int(got[i].shift);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Specs, HotkeyGrammar,
    ::testing::Values(
        GrammarCase{"", {}},
        GrammarCase{"stats=F2", {{kHotkeyStats, key(SDLK_F2)}}},
        GrammarCase{"stats=F12;fullscreen=F10", {{kHotkeyStats, key(SDLK_F12)}, {kHotkeyFullscreen, key(SDLK_F10)}}},
        // The menu takes Ctrl+M; mouse then asks for the same keys and keeps its default.
        GrammarCase{"menu=Ctrl+M;mouse=Ctrl+M", {{kHotkeyMenu, key(SDLK_m, 1)}}},
        // Stats moves onto the menu's default, which is cleared.
        GrammarCase{"stats=Alt+Shift+E", {{kHotkeyStats, key(SDLK_e, 0, 1, 1)}, {kHotkeyMenu, Hotkey{}}}},
        // The first setting of an action wins.
        GrammarCase{"menu=Ctrl+1;menu=Ctrl+2", {{kHotkeyMenu, key(SDLK_1, 1)}}},
        // Modifiers are case-sensitive; the key letter is not.
        GrammarCase{"menu=ctrl+K", {}},
        GrammarCase{"menu=Ctrl+K", {{kHotkeyMenu, key(SDLK_k, 1)}}},
        GrammarCase{"menu=Ctrl+k", {{kHotkeyMenu, key(SDLK_k, 1)}}},
        GrammarCase{"menu=Ctrl+Alt+Shift+9", {{kHotkeyMenu, key(SDLK_9, 1, 1, 1)}}},
        // F0, F13 and non-digits after F give no key.
        GrammarCase{"stats=F13", {}},
        GrammarCase{"stats=F0", {}},
        GrammarCase{"stats=F1x", {}},
        GrammarCase{"stats=Fx", {}},
        GrammarCase{"stats=F012", {}},
        GrammarCase{"stats=F09", {{kHotkeyStats, key(SDLK_F9)}}},
        // Named keys, exactly spelt.
        GrammarCase{"mute=Space;quality=PageDown", {{kHotkeyMute, key(SDLK_SPACE)}, {kHotkeyQuality, key(SDLK_PAGEDOWN)}}},
        GrammarCase{"mute=space", {}},
        GrammarCase{"mouse=Shift+Left", {{kHotkeyMouse, key(SDLK_LEFT, 0, 0, 1)}}},
        // Other single characters, empty keys and bad modifiers skip the entry.
        GrammarCase{"mute=#", {}},
        GrammarCase{"mute=", {}},
        GrammarCase{"mute=Ctrl+", {}},
        GrammarCase{"mute=Win+M", {}},
        // Entries without '=' or with an unknown action are ignored; the rest applies.
        GrammarCase{"bogus;;stats=F3;nothing=F4", {{kHotkeyStats, key(SDLK_F3)}}},
        GrammarCase{"Stats=F3", {}},
        // Only the first '=' separates; the rest is the binding.
        GrammarCase{"stats==F3", {}},
        // A bad entry for an action does not count as setting it.
        GrammarCase{"menu=Ctrl+Meta;menu=F6", {{kHotkeyMenu, key(SDLK_F6)}}}),
    [](const ::testing::TestParamInfo<GrammarCase>& info) { return "case" + std::to_string(info.index); });

TEST(Hotkeys, MatchesNeedsKeyAndAllModifiers) {
    const Hotkeys h = default_hotkeys();
    EXPECT_TRUE(hotkey_matches(h, kHotkeyMenu, SDLK_e, false, true, true));
    EXPECT_FALSE(hotkey_matches(h, kHotkeyMenu, SDLK_e, true, true, true));
    EXPECT_FALSE(hotkey_matches(h, kHotkeyMenu, SDLK_e, false, true, false));
    EXPECT_FALSE(hotkey_matches(h, kHotkeyMenu, SDLK_q, false, true, true));
    EXPECT_TRUE(hotkey_matches(h, kHotkeyFullscreen, SDLK_F11, false, false, false));
    EXPECT_FALSE(hotkey_matches(h, kHotkeyCount, SDLK_F11, false, false, false));
    // A cleared binding never matches, not even key 0.
    const Hotkeys cleared = parse_hotkeys("stats=Alt+Shift+E", default_hotkeys());
    EXPECT_FALSE(hotkey_matches(cleared, kHotkeyMenu, 0, false, false, false));
    EXPECT_FALSE(hotkey_matches(cleared, kHotkeyMenu, SDLK_e, false, true, true));
    EXPECT_TRUE(hotkey_matches(cleared, kHotkeyStats, SDLK_e, false, true, true));
}

}  // namespace
}  // namespace tw
