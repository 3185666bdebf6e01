#pragma once
// A window's procedure and its named properties, as the engine's session
// window uses them: a component replaces the procedure of a window to see its
// messages first (raw input above all), keeps its own state under a property
// of the window, and hands every message on to the procedure it replaced.
//
// On Linux the messages of a window are the SDL events that carry its window
// id, read through an SDL event watch on the thread that pumps events, and
// its raw input packets (platform/input), which arrive as kMessageInput.
#include <cstdint>

#include "platform/input/raw_input.h"

struct SDL_Window;
union SDL_Event;

namespace tw::win {

enum class MessageKind {
    Event,  // an SDL event of the window (`event` is set)
    Input,  // one raw input packet for the window (`input` is set; valid during the call)
};

struct WindowMessage {
    MessageKind kind = MessageKind::Event;
    const SDL_Event* event = nullptr;
    rawinput::Handle input = nullptr;
};

using WindowProc = std::intptr_t (*)(SDL_Window* window, const WindowMessage& message);

// What a window does with a message nobody else handled: nothing; returns 0.
std::intptr_t default_window_proc(SDL_Window* window, const WindowMessage& message);

// Installs `proc` as the window's procedure and returns the one it replaces
// (null: the default procedure). A null `proc` puts the default back. Fails
// (returns null and changes nothing) for a null window; `ok` tells the two apart.
WindowProc set_window_proc(SDL_Window* window, WindowProc proc, bool* ok = nullptr);

// The window's procedure now (null: the default).
WindowProc window_proc(SDL_Window* window);

// Calls `proc`, or the default procedure when it is null.
std::intptr_t call_window_proc(WindowProc proc, SDL_Window* window, const WindowMessage& message);

// Named pointers kept with the window until removed or the window is gone.
bool set_window_property(SDL_Window* window, const char* name, void* value);
void* get_window_property(SDL_Window* window, const char* name);
// Removes the property and returns its value (null when there was none).
void* remove_window_property(SDL_Window* window, const char* name);

}  // namespace tw::win
