// The overlay's texts and figures: transparency, density, times, money in both
// languages, hotkey labels, the header cells, the statistics rows, the menu
// and the quality picker's items.
#include "overlay/overlay_model.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include "overlay/overlay_texts.h"

namespace tw::overlay {
namespace {

// Calls the model's plain functions with literal inputs and compares whole strings, so wording,
// separators and rounding are held together. Most tests walk a table of input and expected output,
// and many stream the input after the check so that a failing row names itself. Snapshots and menu
// states are filled by hand, and no window, device or user interface is started. The no-break
// space is kept as a named UTF-8 constant because in a literal it would look like an ordinary
// space.
const std::string kNbsp = "\xC2\xA0";

// Pins nearest-quarter rounding with a clamp to 0..75. The midpoint between 25 and 50 is 37.5, so
// 37 goes down to 25 and 38 up to 50; 90 would be nearest to 100 but stops at 75, and -5 stops at
// 0.
TEST(OverlayModel, TransparencyRoundsToQuarters) {
    const int cases[][2] = {{37, 25}, {38, 50}, {90, 75}, {-5, 0}, {0, 0}, {12, 0}, {13, 25}, {62, 50}, {63, 75}, {75, 75}};
    for (const auto& c : cases) EXPECT_EQ(round_transparency(c[0]), c[1]) << c[0];
}

// The expected steps are 0.8 below 700 lines, 1.0 from 700 to 1200, then height / 1200 with a
// ceiling of 2.0: 1440 / 1200 = 1.2 and 2160 / 1200 = 1.8, while 4320 would give 3.6 and is held
// at 2.0.
TEST(OverlayModel, DensityFollowsTheTargetHeight) {
    const struct {
        int h;
        float dp;
    } cases[] = {{360, 0.8f}, {699, 0.8f}, {700, 1.0f}, {1080, 1.0f}, {1200, 1.0f}, {1440, 1.2f}, {2160, 1.8f}, {4320, 2.0f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(dp_ratio_for_height(c.h), c.dp) << c.h;
}

// Hours do not wrap at a day: 90061 s is 25 * 3600 + 61, hence 25:01:01. Minutes get a leading
// zero once hours stand before them (1:05 against 1:02:05), and a negative time reads as zero.
TEST(OverlayModel, ElapsedTime) {
    const struct {
        std::int64_t s;
        const char* text;
    } cases[] = {{0, "0:00"}, {65, "1:05"}, {3599, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"}, {-4, "0:00"},
                 {90061, "25:01:01"}};
    for (const auto& c : cases) EXPECT_EQ(elapsed_text(c.s), c.text) << c.s;
}

// The rows fix the rate at 90 roubles to the dollar: 1234567 hundredths are 12345.67 roubles, and
// / 90 gives 137.17. A fraction that is zero is dropped whole ("$1", "90 ₽"), but otherwise two
// digits stay, as in "$11,111.10". Five hundredths of a rouble come to far less than a cent and
// show as "$0".
TEST(OverlayModel, MoneyInBothLanguages) {
    const struct {
        std::int64_t amount;
        std::string ru, en;
    } cases[] = {
        {1234567, "12" + kNbsp + "345,67" + kNbsp + "₽", "$137.17"},
        {0, "0" + kNbsp + "₽", "$0"},
        {100, "1" + kNbsp + "₽", "$0.01"},
        {9000, "90" + kNbsp + "₽", "$1"},
        {5, "0,05" + kNbsp + "₽", "$0"},
        {123456789, "1" + kNbsp + "234" + kNbsp + "567,89" + kNbsp + "₽", "$13,717.42"},
        {99999900, "999" + kNbsp + "999" + kNbsp + "₽", "$11,111.10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(money_text(c.amount, true), c.ru) << c.amount;
        EXPECT_EQ(money_text(c.amount, false), c.en) << c.amount;
    }
}

// The initialisers give the key, then Ctrl, Alt and Shift, while the label prints Ctrl, Shift,
// Alt. So {SDLK_F12, 0, 0, 1} is Shift+F12 and {SDLK_SPACE, 0, 1, 0} is Alt+Space.
TEST(OverlayModel, HotkeyLabels) {
    const struct {
        Hotkey h;
        const char* label;
    } cases[] = {
        {{SDLK_m, 1, 1, 1}, "Ctrl+Shift+Alt+M"}, {{SDLK_5, 0, 0, 0}, "5"},       {{SDLK_F1, 0, 0, 0}, "F1"},
        {{SDLK_F12, 0, 0, 1}, "Shift+F12"},       {{SDLK_e, 0, 1, 1}, "Shift+Alt+E"}, {{SDLK_PAGEDOWN, 1, 0, 0}, "Ctrl+PageDown"},
        {{SDLK_SPACE, 0, 1, 0}, "Alt+Space"},     {{SDLK_KP_1, 1, 1, 0}, "Ctrl+Alt+"}, {{SDLK_UP, 0, 0, 0}, "Up"},
    };
    for (const auto& c : cases) EXPECT_EQ(hotkey_label(c.h), c.label) << c.label;
}

// The rows sit on both sides of each limit. 48 of 60 frames (80 percent) passes and 47 warns,
// unless the first-frame status is on or the target is 0. A round trip of 100 ms passes and 101
// warns; 0 and -1 both show a dash. Rates below 10 Mbit/s keep one decimal, and 59.6 frames round
// to 60.
TEST(OverlayModel, HeaderCells) {
    const struct {
        float fps;
        std::uint32_t target;
        bool first;
        std::int32_t rtt;
        std::uint32_t kbps;
        const char *fps_text, *ping, *rate;
        bool fps_warn, ping_warn;
    } cases[] = {
        {47, 60, false, 0, 25000, "47", "—", "25", true, false},
        {48, 60, false, -1, 9500, "48", "—", "9.5", false, false},
        {47, 60, true, 101, 10000, "47", "101", "10", false, true},
        {10, 0, false, 100, 8000, "10", "100", "8.0", false, false},
        {59.6f, 60, false, 18, 15000, "60", "18", "15", false, false},
    };
    for (const auto& c : cases) {
        // A new snapshot for each row keeps one case's figures out of the next.
        HudSnapshot s;
        s.decode_rate_fps = c.fps;
        s.video_fps = c.target;
        s.media_rtt_ms = c.rtt;
        s.rate_kbps = c.kbps;
        const HeaderCells h = header_cells(s, c.first);
        EXPECT_EQ(h.fps, c.fps_text);
        EXPECT_EQ(h.ping, c.ping);
        EXPECT_EQ(h.rate, c.rate);
        EXPECT_EQ(h.fps_warn, c.fps_warn) << c.fps << " of " << c.target;
        EXPECT_EQ(h.ping_warn, c.ping_warn) << c.rtt;
    }
}

// Flattens rows to "label=value" with "!" for a warning, so a single vector comparison checks
// texts, order and warnings, and also fails on a missing or extra row.
std::vector<std::string> labels(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.label + "=" + r.value + (r.warn ? "!" : ""));
    return out;
}

TEST(OverlayModel, StatisticsRowsOverSnapshotVariants) {
    HudSnapshot s;
    s.machine_name = "rig-07";
    // A balance of 0 is a known balance: its row appears and warns. The later snapshots leave the
    // account fields at their defaults and get no machine, balance or spent row.
    s.balance = 0;
    s.spent = 1234567;
    s.direct_media = true;
    s.video_width = 1920;
    s.video_height = 1080;
    s.video_fps = 60;
    // Sits on the limit: 2.0 % already warns, while the 1.94 % of the next snapshot prints as 1.9
    // without a warning.
    s.loss_1s_pct = 2.0f;
    s.control_rtt_ms = 23;
    s.dropped_frames = 3;
    // 4.25 is exact in binary, so the expected 4.2 pins how a tie is rounded, here to the even
    // digit.
    s.queue_delay_ms = 4.25f;
    s.dropped_total = 7;
    s.net_loss_pct = 71.4f;
    s.jitter_drop_pct = 28.6f;
    s.audio_on = true;
    EXPECT_EQ(labels(stat_rows(s, "H.264", false)),
              (std::vector<std::string>{"Machine=rig-07", "Balance=$0!", "Spent=$137.17", "Media path=auto (direct)",
                                        "Input=direct (media path)", "Stream=1920×1080 @ 60", "Codec=H.264",
                                        "Packet loss=2.0" + kNbsp + "%!", "Control RTT (relay)=23" + kNbsp + "ms",
                                        "Dropped frames=3", "Queue delay=4.2" + kNbsp + "ms",
                                        "Dropped=7 (net 71.4" + kNbsp + "% · jitter 28.6" + kNbsp + "%)", "Audio=On"}));
    // Unknown account, relay with a name, input over the relay, no frame rate, recovering, muted, Russian.
    HudSnapshot r;
    r.relay_media = true;
    r.path_label = "fra-1";
    r.input_via_relay = true;
    // The frame rate is left unset for this snapshot, so the stream row ends after the size,
    // without "@".
    r.video_width = 640;
    r.video_height = 360;
    r.loss_1s_pct = 1.94f;
    // The snapshot's own codec text wins over the "H.264" passed as the label; the first snapshot
    // had none and showed the label.
    r.codec_text = "HEVC";
    r.recovering = true;
    r.recovering_s = 1.5f;
    r.audio_on = true;
    // Muted takes precedence over audio being on.
    r.audio_muted = true;
    EXPECT_EQ(labels(stat_rows(r, "H.264", true)),
              (std::vector<std::string>{"Медиапуть=авто (релей)", "Ретранслятор=fra-1", "Ввод=через релей (TURN)",
                                        "Поток=640×360", "Кодек=HEVC", "Потери пакетов=1.9" + kNbsp + "%",
                                        "Пинг управления (релей)=—", "Пропущено кадров=0",
                                        "Задержка очереди=0.0" + kNbsp + "мс",
                                        "Потеряно=0 (сеть 0.0" + kNbsp + "% · джиттер 0.0" + kNbsp + "%)",
                                        "Восстановление=1.5" + kNbsp + "с!", "Звук=Без звука"}));
    // No media at all, audio off, no codec anywhere.
    HudSnapshot n;
    // Without account figures the media path becomes the first row, which is why index 0 is
    // checked for it; audio stays the last one.
    const auto rows = stat_rows(n, "", false);
    EXPECT_EQ(rows[0].value, "auto (no media)");
    EXPECT_EQ(rows.back().value, "Off");
    for (const auto& row : rows) EXPECT_NE(row.label, "Codec");
}

TEST(OverlayModel, MenuItems) {
    MenuState m;
    m.stats = true;
    m.muted = true;
    m.scale_mode = 1;
    m.transparency = 50;
    // Index 1 is the menu's own hotkey and appears in none of the items, so the hints do not
    // simply follow the item order: "quality" takes index 2.
    const std::string keys[] = {"F1", "Shift+Alt+E", "Shift+Alt+Q", "Shift+Alt+M", "F11", "Ctrl+Alt+M"};
    for (int i = 0; i < 6; ++i) m.keys[i] = keys[i];
    const auto en = menu_items(m, false);
    // Labels name what a press will do, so a muted session offers "Unmute". The current mark
    // follows the statistics being shown, not the muted state.
    const std::vector<Item> want = {{"stats", "Statistics", "F1", true},
                                    {"quality", "Quality", "Shift+Alt+Q", false},
                                    {"mute", "Unmute", "Shift+Alt+M", false},
                                    {"fullscreen", "Fullscreen", "F11", false},
                                    {"scale", "Picture: fill (crop edges)", "", false},
                                    {"hud-see", "Statistics transparency: 50" + kNbsp + "%", "", false},
                                    {"mouse", "Capture mouse", "Ctrl+Alt+M", false}};
    EXPECT_EQ(en, want);
    m.muted = false;
    m.fullscreen = true;
    m.captured = true;
    // With the 1 above and the 0 below, all three picture modes are covered: 0 fits with bars, 1
    // fills and crops, 2 stretches.
    m.scale_mode = 2;
    const auto ru = menu_items(m, true);
    EXPECT_EQ(ru[2].label, "Выключить звук");
    EXPECT_EQ(ru[3].label, "В окне");
    EXPECT_EQ(ru[4].label, "Картинка: растянуть");
    EXPECT_EQ(ru[6].label, "Отпустить мышь");
    m.scale_mode = 0;
    EXPECT_EQ(menu_items(m, true)[4].label, "Картинка: вписать (полосы)");
}

TEST(OverlayModel, QualityItemsAndTitle) {
    const auto items = quality_items(25000, false);
    ASSERT_EQ(items.size(), 4u);
    // The ids carry the rate in kbit/s after "q:", in the order of kQualityPresets, with the
    // weakest connection last.
    const char* ids[] = {"q:15000", "q:25000", "q:40000", "q:8000"};
    const char* en[] = {"Auto, 15 Mbit/s", "1080p60, 25 Mbit/s", "1440p60, 40 Mbit/s", "Weak connection, 8 Mbit/s"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i].id, ids[i]);
        EXPECT_EQ(items[i].label, en[i]);
        EXPECT_EQ(items[i].hint, "");
        EXPECT_EQ(items[i].current, i == 1);
    }
    // 12000 equals no preset, so no item is marked; the nearest one is not chosen instead.
    for (const auto& i : quality_items(12000, true)) EXPECT_FALSE(i.current);
    EXPECT_EQ(quality_now(25000, true), "Сейчас 25 Мбит/с");
    // The rate is rounded to the nearest whole Mbit/s, not cut: 7499 gives 7 and 7500 gives 8.
    EXPECT_EQ(quality_now(7499, false), "Now 7 Mbit/s");
    EXPECT_EQ(quality_now(7500, false), "Now 8 Mbit/s");
}

TEST(OverlayModel, FirstFrameTimelineText) {
    const std::uint64_t s = 1'000'000;
    // Each part counts from the stage before it, the total from the start: the keyframe at 250 ms
    // follows the datagram at 100 ms, hence +150ms, while the total is the full 410 ms.
    EXPECT_EQ(timeline_text(s, s + 100'000, s + 250'000, s + 400'000, s + 410'000),
              "first-frame: media=+100ms keyframe=+150ms decoded=+150ms total=410ms");
    EXPECT_EQ(timeline_text(s, 0, 0, 0, 0), "first-frame: media=never keyframe=never decoded=never total=never");
    // A stage with no time also leaves the next one unknown, so decoded reads "never" although its
    // time is set. With no presented time the total falls back to the decoded one, 300 ms.
    EXPECT_EQ(timeline_text(s, s + 100'000, 0, s + 300'000, 0),
              "first-frame: media=+100ms keyframe=never decoded=never total=300ms");
    // Out of order: the keyframe before the datagram is not a known part.
    EXPECT_EQ(timeline_text(s, s + 200'000, s + 100'000, s + 300'000, s + 300'000),
              "first-frame: media=+200ms keyframe=never decoded=never total=300ms");
}

}  // namespace
}  // namespace tw::overlay
