/*
 * Turns raw session numbers into the texts, rows and menu entries that the overlay displays. The
 * functions keep no state of their own: each result depends on the arguments and the fixed text
 * tables, so they need no lock. The small formatters for time, money and digit groups feed the
 * larger builders, which return finished lists for the interface. Negative amounts and empty
 * strings stand for unknown values, and their rows are left out.
 */
#include "overlay/overlay_model.h"

#include <SDL.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "overlay/overlay_texts.h"

namespace tw::overlay {
namespace {

// A no-break space in UTF-8, which keeps a number and its unit on one line.
const char* const kNbsp = "\xC2\xA0";

// snprintf limits the result to 255 bytes plus the terminator, so longer text is cut off. Strings
// must be passed as C pointers, not as std::string.
template <typename... A>
std::string format(const char* fmt, A... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// Puts a separator wherever the number of digits still to come is a multiple of three: 1234567 has
// seven digits, so separators go before the 2 and the 5.
std::string grouped(std::int64_t value, const char* separator) {
    const bool negative = value < 0;
    // Negating the smallest 64-bit value directly would overflow. Adding 1 first, negating, and
    // adding 1 back as unsigned gives the right magnitude for it too.
    std::string digits = std::to_string(negative ? -(value + 1) + 1ULL : static_cast<unsigned long long>(value));
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

}  // namespace

// Clamps to 0..75 and rounds to the nearest step of 25. Adding 12 before the integer division sets
// the boundary: 12 becomes 24 / 25 = 0, while 13 becomes 25 / 25 = 1 and so 25.
int round_transparency(int v) {
    v = std::clamp(v, 0, 75);
    return (v + 12) / 25 * 25;
}

// Picks the interface scale from the target height: 0.8 below 700, 1.0 from 700 to 1200, then
// proportional and capped at 2. A height of 1440 gives 1.2, and 2400 or more gives 2.0.
float dp_ratio_for_height(int h) {
    if (h < 700) return 0.8f;
    if (h <= 1200) return 1.0f;
    return std::min(static_cast<float>(h) / 1200.0f, 2.0f);
}

// Hours appear only when needed: 3599 gives "59:59" and 3725 gives "1:02:05". Negative input
// counts as 0.
std::string elapsed_text(std::int64_t s) {
    const long long t = s < 0 ? 0 : static_cast<long long>(s);
    if (t < 3600) return format("%lld:%02lld", t / 60, t % 60);
    return format("%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
}

std::string money_text(std::int64_t amount, bool russian) {
    if (russian) {
        const std::int64_t roubles = amount / 100;
        // The remainder of a negative amount is negative in C++, so its sign is removed here to
        // keep a second minus out of the fraction. 123456 splits into 1234 and 56; a zero fraction
        // is omitted.
        const long long kopecks = std::llabs(static_cast<long long>(amount % 100));
        const std::string r = grouped(roubles, kNbsp);
        if (kopecks != 0) return format("%s,%02lld%s₽", r.c_str(), kopecks, kNbsp);
        return format("%s%s₽", r.c_str(), kNbsp);
    }
    const std::int64_t cents = amount / 90;
    const std::int64_t dollars = cents / 100;
    const long long rest = std::llabs(static_cast<long long>(cents % 100));
    const std::string d = grouped(dollars, ",");
    if (rest == 0) return "$" + d;
    return format("$%s.%02lld", d.c_str(), rest);
}

// Modifiers always come in the order Ctrl, Shift, Alt. Letters, digits and F1 to F12 are worked
// out by offset, since their SDL codes are consecutive; other keys come from the table, and a key
// found nowhere adds no name.
std::string hotkey_label(const Hotkey& h) {
    std::string out;
    if (h.ctrl) out += "Ctrl+";
    if (h.shift) out += "Shift+";
    if (h.alt) out += "Alt+";
    const std::uint32_t k = h.key;
    if (k >= SDLK_a && k <= SDLK_z) {
        out += static_cast<char>('A' + (k - SDLK_a));
    } else if (k >= SDLK_0 && k <= SDLK_9) {
        out += static_cast<char>('0' + (k - SDLK_0));
    } else if (k >= SDLK_F1 && k <= SDLK_F12) {
        out += "F" + std::to_string(k - SDLK_F1 + 1);
    } else {
        static const struct {
            std::uint32_t key;
            const char* name;
        } names[] = {{SDLK_SPACE, "Space"}, {SDLK_INSERT, "Insert"}, {SDLK_DELETE, "Delete"}, {SDLK_HOME, "Home"},
                     {SDLK_END, "End"},     {SDLK_PAGEUP, "PageUp"}, {SDLK_PAGEDOWN, "PageDown"}, {SDLK_LEFT, "Left"},
                     {SDLK_RIGHT, "Right"}, {SDLK_UP, "Up"},         {SDLK_DOWN, "Down"}};
        for (const auto& n : names)
            if (n.key == k) out += n.name;
    }
    return out;
}

HeaderCells header_cells(const HudSnapshot& s, bool first_frame) {
    HeaderCells c;
    c.fps = format("%.0f", static_cast<double>(s.decode_rate_fps));
    // Warns below 80% of the stream's frame rate: for 60 the limit is 48. There is no warning
    // while the first frame is awaited or when the stream rate is unknown (0).
    c.fps_warn = !first_frame && s.video_fps != 0 && s.decode_rate_fps < 0.8f * static_cast<float>(s.video_fps);
    c.ping = s.media_rtt_ms > 0 ? format("%d", s.media_rtt_ms) : "—";
    c.ping_warn = s.media_rtt_ms > 100;
    const double mbps = s.rate_kbps / 1000.0;
    // One decimal is kept below 10 Mbps, where it matters: 9500 kbps gives "9.5", 25000 gives
    // "25".
    c.rate = format(mbps >= 10 ? "%.0f" : "%.1f", mbps);
    return c;
}

// Builds the statistics in display order; the last field of a row marks it as a warning. Rows
// whose value is unknown are skipped, so the number of rows varies between calls.
std::vector<Row> stat_rows(const HudSnapshot& s, const std::string& codec_label, bool ru) {
    auto t = [ru](int n) { return std::string(text(n, ru)); };
    std::vector<Row> rows;
    if (!s.machine_name.empty()) rows.push_back({hud_text(6, ru), s.machine_name, false});
    // Negative balances never get this far, so the warning applies to exactly 0.
    if (s.balance >= 0) rows.push_back({t(229), money_text(s.balance, ru), s.balance <= 0});
    if (s.spent >= 0) rows.push_back({t(230), money_text(s.spent, ru), false});
    // A direct path takes precedence when both flags are set.
    rows.push_back({t(238), t(s.direct_media ? 240 : s.relay_media ? 241 : 242), false});
    if (s.relay_media && !s.path_label.empty()) rows.push_back({t(189), s.path_label, false});
    rows.push_back({t(239), t(s.input_via_relay ? 244 : 243), false});
    rows.push_back({t(186), s.video_fps != 0 ? format("%u×%u @ %u", s.video_width, s.video_height, s.video_fps)
                                             : format("%u×%u", s.video_width, s.video_height),
                    false});
    const std::string& codec = !s.codec_text.empty() ? s.codec_text : codec_label;
    if (!codec.empty()) rows.push_back({t(231), codec, false});
    rows.push_back({t(188), format("%.1f%s%%", static_cast<double>(s.loss_1s_pct), kNbsp), s.loss_1s_pct >= 2.0f});
    rows.push_back({t(237), s.control_rtt_ms > 0 ? format("%d%s%s", s.control_rtt_ms, kNbsp, t(254).c_str()) : "—", false});
    rows.push_back({t(192), format("%llu", static_cast<unsigned long long>(s.dropped_frames)), false});
    rows.push_back({t(193), format("%.1f%s%s", static_cast<double>(s.queue_delay_ms), kNbsp, t(254).c_str()), false});
    rows.push_back({t(194),
                    format("%llu (%s %.1f%s%% · %s %.1f%s%%)", static_cast<unsigned long long>(s.dropped_total),
                           t(195).c_str(), static_cast<double>(s.net_loss_pct), kNbsp, t(196).c_str(),
                           static_cast<double>(s.jitter_drop_pct), kNbsp),
                    false});
    if (s.recovering)
        rows.push_back({t(197), format("%.1f%s%s", static_cast<double>(s.recovering_s), kNbsp, t(255).c_str()), true});
    rows.push_back({t(198), t(!s.audio_on ? 200 : s.audio_muted ? 201 : 199), false});
    return rows;
}

// The first string of each item is the action id that Overlay::run_action() compares, so both
// places must change together. Labels for mute, fullscreen and mouse depend on the current state.
std::vector<Item> menu_items(const MenuState& m, bool ru) {
    auto t = [ru](int n) { return std::string(text(n, ru)); };
    // Modes other than 1 and 2 share the text for the default mode.
    const int scale_text = m.scale_mode == 1 ? 214 : m.scale_mode == 2 ? 215 : 213;
    return {
        {"stats", t(206), m.keys[kHotkeyStats], m.stats},
        {"quality", t(207), m.keys[kHotkeyQuality], false},
        {"mute", t(m.muted ? 209 : 208), m.keys[kHotkeyMute], false},
        {"fullscreen", t(m.fullscreen ? 211 : 210), m.keys[kHotkeyFullscreen], false},
        {"scale", t(212) + ": " + t(scale_text), "", false},
        {"hud-see", std::string(hud_text(5, ru)) + ": " + std::to_string(m.transparency) + kNbsp + "%", "", false},
        {"mouse", t(m.captured ? 217 : 216), m.keys[kHotkeyMouse], false},
    };
}

// Each id carries its bit rate after "q:", which run_action() parses back. An entry is marked only
// on an exact match, so a rate between presets marks none.
std::vector<Item> quality_items(int current_kbps, bool ru) {
    static const int labels[4] = {221, 222, 223, 224};
    std::vector<Item> items;
    for (int i = 0; i < 4; ++i)
        items.push_back({"q:" + std::to_string(kQualityPresets[i]), text(labels[i], ru), "",
                         kQualityPresets[i] == current_kbps});
    return items;
}

std::string quality_now(int kbps, bool ru) {
    std::string s = text(220, ru);
    const auto at = s.find("%d");
    // Rounds to the nearest whole Mbps: 7499 gives 7 and 7500 gives 8. A text without the
    // placeholder is returned unchanged.
    if (at != std::string::npos) s.replace(at, 2, std::to_string((kbps + 500) / 1000));
    return s;
}

// Each part is the time since the previous milestone, while the total runs from the start to the
// latest one. With start 1000000, m 1250000, k 1400000, and d and p 1450000 (microseconds), it
// reports +250ms, +150ms, +50ms and a total of 450ms.
std::string timeline_text(std::uint64_t start, std::uint64_t m, std::uint64_t k, std::uint64_t d, std::uint64_t p) {
    auto part = [](bool known, std::uint64_t from, std::uint64_t to) {
        return known ? format("+%" PRIu64 "ms", (to - from) / 1000) : std::string("never");
    };
    // A step counts as known only if both ends are set and in order. This also keeps the unsigned
    // subtraction in `part` from wrapping around.
    const bool media = start != 0 && m != 0 && m >= start;
    const bool key = m != 0 && k != 0 && k >= m;
    const bool dec = key && d != 0 && d >= k;
    const std::uint64_t latest = std::max({m, k, d, p});
    const std::string total = latest != 0 && latest >= start ? format("%" PRIu64 "ms", (latest - start) / 1000) : "never";
    return "first-frame: media=" + part(media, start, m) + " keyframe=" + part(key, m, k) + " decoded=" + part(dec, k, d) +
           " total=" + total;
}

}  // namespace tw::overlay
