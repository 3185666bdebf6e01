#pragma once
// The overlay's words in both languages: the engine's text table (259 entries,
// of which the overlay reads some; the others are empty here) and the HUD text
// table (7 entries). UTF-8.
#include <string>
#include <vector>

namespace tw::overlay {

inline constexpr int kTextCount = 259;
inline constexpr int kHudTextCount = 7;

// Entry `n` of the text table in Russian or English; "" outside the table or
// for an entry the overlay does not use.
const char* text(int n, bool russian);
const char* hud_text(int n, bool russian);
// The numbers of the text entries the overlay uses.
const std::vector<int>& used_texts();

}  // namespace tw::overlay
