#pragma once
// The engine's language: one process-wide value, set before the session
// starts (from "--lang" or a session link) and read by the overlay's texts.
namespace tw {

inline constexpr int kLanguageEnglish = 0;
inline constexpr int kLanguageRussian = 1;  // built-in default

int engine_language();
void set_engine_language(int language);

}  // namespace tw
