/*
 * Puts a message on screen or, failing that, on standard error. show_message_box checks for a
 * display, then tries SDL's box; when either step fails it goes on to write_to_stderr and reports
 * which way was taken.
 */
#include "platform/win/message_box.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tw::win {
namespace {

// A variable that is set but empty counts as missing.
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

Uint32 sdl_flags(MessageBoxIcon icon) {
    switch (icon) {
        case MessageBoxIcon::Error: return SDL_MESSAGEBOX_ERROR;
        case MessageBoxIcon::Warning: return SDL_MESSAGEBOX_WARNING;
        default: return SDL_MESSAGEBOX_INFORMATION;
    }
}

void write_to_stderr(std::string_view title, std::string_view text) {
    std::string out;
    // The 3 extra bytes are the colon, the space and the newline.
    out.reserve(title.size() + text.size() + 3);
    out.append(title).append(": ").append(text).push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

bool display_available() {
    // A headless driver outweighs a named display: DISPLAY=:7 with SDL_VIDEODRIVER=dummy gives
    // false.
    if (const char* driver = std::getenv("SDL_VIDEODRIVER")) {
        const std::string d = driver;
        if (d == "offscreen" || d == "dummy") return false;
    }
    return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
}

MessageBoxShown show_message_box(MessageBoxIcon icon, std::string_view title, std::string_view text) {
    if (display_available()) {
        // SDL needs zero-terminated text, which a string_view does not promise.
        const std::string t(title);
        const std::string m(text);
        if (SDL_ShowSimpleMessageBox(sdl_flags(icon), t.c_str(), m.c_str(), nullptr) == 0)
            return MessageBoxShown::OnScreen;
    }
    write_to_stderr(title, text);
    return MessageBoxShown::OnStandardError;
}

}  // namespace tw::win
