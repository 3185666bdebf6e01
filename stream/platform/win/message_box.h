#pragma once
// A modal message for a person: SDL's message box when a display exists, else
// the text on standard error, so a headless run never waits on a box nobody sees.
#include <string_view>

namespace tw::win {

enum class MessageBoxIcon { Information, Warning, Error };

enum class MessageBoxShown { OnScreen, OnStandardError };

// True when a display server is named in the environment and SDL's video
// driver is not one of the headless ones ("offscreen", "dummy").
bool display_available();

// Blocks until the person closes the box; falls back to standard error when
// there is no display or the box cannot be shown.
MessageBoxShown show_message_box(MessageBoxIcon icon, std::string_view title, std::string_view text);

}  // namespace tw::win
