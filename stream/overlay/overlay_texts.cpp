/*
 * Looks up the overlay's words by number, in Russian or English. The sparse text entries are
 * indexed on first use into an array of pointers, so a lookup takes one range check and one null
 * check, while the short HUD table is read directly by position. The returned pointers refer to
 * string literals, so callers neither free them nor have to copy them to keep them.
 */
#include "overlay/overlay_texts.h"

#include <array>

namespace tw::overlay {
namespace {

struct Entry {
    int n;
    const char* ru;
    const char* en;
};

const Entry kEntries[] = {
    {184, "Сессия", "Session"},
    {186, "Поток", "Stream"},
    {188, "Потери пакетов", "Packet loss"},
    {189, "Ретранслятор", "Relay"},
    {192, "Пропущено кадров", "Dropped frames"},
    {193, "Задержка очереди", "Queue delay"},
    {194, "Потеряно", "Dropped"},
    {195, "сеть", "net"},
    {196, "джиттер", "jitter"},
    {197, "Восстановление", "Recovering"},
    {198, "Звук", "Audio"},
    {199, "Вкл.", "On"},
    {200, "Выкл.", "Off"},
    {201, "Без звука", "Muted"},
    {204, "Пока открыто меню, машина остаётся за вами.", "The machine stays reserved while this menu is open."},
    {205, "Вернуться в игру", "Back to the game"},
    {206, "Статистика", "Statistics"},
    {207, "Качество", "Quality"},
    {208, "Выключить звук", "Mute"},
    {209, "Включить звук", "Unmute"},
    {210, "Полный экран", "Fullscreen"},
    {211, "В окне", "Windowed"},
    {212, "Картинка", "Picture"},
    {213, "вписать (полосы)", "fit (bars)"},
    {214, "заполнить (обрезать края)", "fill (crop edges)"},
    {215, "растянуть", "stretch"},
    {216, "Захватить мышь", "Capture mouse"},
    {217, "Отпустить мышь", "Release mouse"},
    {219, "Завершить сессию", "End session"},
    {220, "Сейчас %d Мбит/с", "Now %d Mbit/s"},
    {221, "Авто, 15 Мбит/с", "Auto, 15 Mbit/s"},
    {222, "1080p60, 25 Мбит/с", "1080p60, 25 Mbit/s"},
    {223, "1440p60, 40 Мбит/с", "1440p60, 40 Mbit/s"},
    {224, "Слабое соединение, 8 Мбит/с", "Weak connection, 8 Mbit/s"},
    {225, "Закрыть", "Close"},
    {229, "Баланс", "Balance"},
    {230, "Потрачено", "Spent"},
    {231, "Кодек", "Codec"},
    {237, "Пинг управления (релей)", "Control RTT (relay)"},
    {238, "Медиапуть", "Media path"},
    {239, "Ввод", "Input"},
    {240, "авто (напрямую)", "auto (direct)"},
    {241, "авто (релей)", "auto (relay)"},
    {242, "авто (нет медиа)", "auto (no media)"},
    {243, "напрямую (медиапуть)", "direct (media path)"},
    {244, "через релей (TURN)", "relay (TURN)"},
    {245, "Получаем первый кадр…", "Receiving the first frame…"},
    {254, "мс", "ms"},
    {255, "с", "s"},
    {256, "Мбит/с", "Mbit/s"},
};

// hud_text() indexes this table by position and does not read n, so the rows must stay in the
// order of their numbers.
const Entry kHud[kHudTextCount] = {
    {0, "FPS", "FPS"},
    {1, "Пинг, мс", "Ping, ms"},
    {2, "меню", "menu"},
    {3, "скрыть", "hide"},
    {4, "В игре", "Playing"},
    {5, "Прозрачность статистики", "Statistics transparency"},
    {6, "Машина", "Machine"},
};

// The first call builds the index and later calls return the same array. Numbers without an entry,
// such as 185, stay null, which text() turns into an empty string.
const std::array<const Entry*, kTextCount>& table() {
    static const auto t = [] {
        std::array<const Entry*, kTextCount> a{};
        // n is used directly as the index, so each one must lie below kTextCount; the largest here
        // is 256 against a count of 259.
        for (const auto& e : kEntries) a[static_cast<std::size_t>(e.n)] = &e;
        return a;
    }();
    return t;
}

}  // namespace

// Entries come back as stored: 220 still holds its %d, so the caller has to format the number into
// it.
const char* text(int n, bool russian) {
    if (n < 0 || n >= kTextCount) return "";
    const Entry* e = table()[static_cast<std::size_t>(n)];
    return e ? (russian ? e->ru : e->en) : "";
}

const char* hud_text(int n, bool russian) {
    if (n < 0 || n >= kHudTextCount) return "";
    return russian ? kHud[n].ru : kHud[n].en;
}

// Derived from kEntries in table order, so a new row is listed here, and reaches the glyph test,
// without a second edit.
const std::vector<int>& used_texts() {
    static const std::vector<int> v = [] {
        std::vector<int> out;
        for (const auto& e : kEntries) out.push_back(e.n);
        return out;
    }();
    return v;
}

}  // namespace tw::overlay
