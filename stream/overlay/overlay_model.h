#pragma once
// What goes into the overlay's data model, as plain functions of the session's
// numbers and the engine's language: times, money, hotkey labels, the
// statistics display's header cells and rows, the menu and quality items.
#include <cstdint>
#include <string>
#include <vector>

#include "common/hotkeys.h"
#include "common/hud_snapshot.h"
#include "overlay/overlay_ui.h"

namespace tw::overlay {

// The statistics transparency: 0..75 in steps of 25.
int round_transparency(int percent);
// The UI's density for a render target of height `h`.
float dp_ratio_for_height(int h);
// "m:ss" below an hour, else "h:mm:ss".
std::string elapsed_text(std::int64_t seconds);
// Hundredths of a rouble as roubles (Russian) or as dollars at the fixed rate (English).
std::string money_text(std::int64_t amount, bool russian);
std::string hotkey_label(const Hotkey& hotkey);

struct HeaderCells {
    std::string fps, ping, rate;
    bool fps_warn = false, ping_warn = false;
};
// `first_frame` is on while the first-frame status shows; the snapshot's
// frame rate is the target (0: none).
HeaderCells header_cells(const HudSnapshot& s, bool first_frame);
std::vector<Row> stat_rows(const HudSnapshot& s, const std::string& codec_label, bool russian);

struct MenuState {
    bool stats = false, muted = false, fullscreen = false, captured = false;
    std::uint8_t scale_mode = 0;
    int transparency = 0;
    // Labels in the order statistics, menu, quality, mute, full screen, mouse.
    std::string keys[kHotkeyCount];
};
std::vector<Item> menu_items(const MenuState& m, bool russian);

inline constexpr int kQualityPresets[4] = {15000, 25000, 40000, 8000};
std::vector<Item> quality_items(int current_kbps, bool russian);
// Text 220 with the whole Mbit/s of `kbps`.
std::string quality_now(int kbps, bool russian);

// "first-frame: media=... keyframe=... decoded=... total=..." from the four
// timeline times (0 = not set) and the status's start time.
std::string timeline_text(std::uint64_t start_us, std::uint64_t datagram_us, std::uint64_t keyframe_us,
                          std::uint64_t decoded_us, std::uint64_t presented_us);

}  // namespace tw::overlay
