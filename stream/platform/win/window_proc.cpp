/*
 * Gives each SDL window a replaceable procedure and named pointers. A registry maps windows to
 * procedures; a single SDL event watch finds the window of an event and calls its procedure, while
 * raw input packets come through a handler set for each window. The mutex guards the map alone and
 * is released before a procedure runs. The watch is kept only while some window has an entry.
 */
#include "platform/win/window_proc.h"

#include <SDL.h>

#include <map>
#include <mutex>

namespace tw::win {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<SDL_Window*, WindowProc> procs;  // windows with a procedure other than the default
};

Registry& registry() {
    // Never freed, so the mutex and map stay usable while static objects are destroyed at exit.
    static auto* r = new Registry();
    return *r;
}

// The window an event belongs to; 0 for events of no window (quit, devices...).
Uint32 event_window_id(const SDL_Event& e) {
    switch (e.type) {
        case SDL_WINDOWEVENT: return e.window.windowID;
        case SDL_KEYDOWN:
        case SDL_KEYUP: return e.key.windowID;
        case SDL_TEXTEDITING: return e.edit.windowID;
        case SDL_TEXTINPUT: return e.text.windowID;
        case SDL_MOUSEMOTION: return e.motion.windowID;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: return e.button.windowID;
        case SDL_MOUSEWHEEL: return e.wheel.windowID;
        case SDL_DROPFILE:
        case SDL_DROPTEXT:
        case SDL_DROPBEGIN:
        case SDL_DROPCOMPLETE: return e.drop.windowID;
        // Application events from SDL_USEREVENT up carry a window id of their own; other types not
        // listed count as events of no window.
        default: return e.type >= SDL_USEREVENT ? e.user.windowID : 0;
    }
}

WindowProc proc_of(SDL_Window* window) {
    auto& r = registry();
    // The pointer is copied out under the lock and called after it is released, so a procedure can
    // call set_window_proc without deadlock.
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.procs.find(window);
    return it == r.procs.end() ? nullptr : it->second;
}

int event_watch(void*, SDL_Event* event) {
    if (event == nullptr) return 1;
    const Uint32 id = event_window_id(*event);
    if (id == 0) return 1;
    SDL_Window* window = SDL_GetWindowFromID(id);
    // The id may belong to a window that no longer exists, and such an event is passed over.
    if (window == nullptr) return 1;
    const WindowProc proc = proc_of(window);
    if (proc == nullptr) return 1;
    WindowMessage message;
    message.kind = MessageKind::Event;
    message.event = event;
    // SDL ignores what an event watch returns, so the procedure's result is dropped here and
    // cannot hold the event back.
    proc(window, message);
    return 1;
}

void deliver_input(SDL_Window* window, rawinput::Handle handle) {
    WindowMessage message;
    message.kind = MessageKind::Input;
    message.input = handle;
    // The procedure is looked up for each packet, so a replaced one takes effect without a new
    // handler.
    call_window_proc(proc_of(window), window, message);
}

}  // namespace

std::intptr_t default_window_proc(SDL_Window*, const WindowMessage&) { return 0; }

WindowProc set_window_proc(SDL_Window* window, WindowProc proc, bool* ok) {
    if (ok != nullptr) *ok = false;
    if (window == nullptr) return nullptr;
    auto& r = registry();
    WindowProc previous = nullptr;
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto it = r.procs.find(window);
        if (it != r.procs.end()) previous = it->second;
        if (proc != nullptr) {
            r.procs[window] = proc;
        } else {
            // The default procedure is stored as no entry, so an empty map means that no window
            // needs the watch.
            r.procs.erase(window);
        }
        any = !r.procs.empty();
    }
    // Raw input packets are the window's input messages.
    if (proc != nullptr) {
        rawinput::set_message_handler(window, [window](rawinput::Handle h) { deliver_input(window, h); });
    } else {
        rawinput::set_message_handler(window, nullptr);
    }
    // SDL drops its watches when it shuts down, so the watch is installed afresh each time.
    SDL_DelEventWatch(event_watch, nullptr);
    // Adding only after the removal above keeps one watch; a second would call each procedure
    // twice for an event.
    if (any) SDL_AddEventWatch(event_watch, nullptr);
    if (ok != nullptr) *ok = true;
    return previous;
}

WindowProc window_proc(SDL_Window* window) { return window == nullptr ? nullptr : proc_of(window); }

std::intptr_t call_window_proc(WindowProc proc, SDL_Window* window, const WindowMessage& message) {
    return proc != nullptr ? proc(window, message) : default_window_proc(window, message);
}

bool set_window_property(SDL_Window* window, const char* name, void* value) {
    // A null value is refused because SDL takes it as a removal, and a reader could not tell it
    // from a missing property.
    if (window == nullptr || name == nullptr || value == nullptr || SDL_GetWindowID(window) == 0) return false;
    SDL_SetWindowData(window, name, value);
    return SDL_GetWindowData(window, name) == value;
}

void* get_window_property(SDL_Window* window, const char* name) {
    if (window == nullptr || name == nullptr || SDL_GetWindowID(window) == 0) return nullptr;
    return SDL_GetWindowData(window, name);
}

void* remove_window_property(SDL_Window* window, const char* name) {
    if (window == nullptr || name == nullptr || SDL_GetWindowID(window) == 0) return nullptr;
    // SDL_SetWindowData returns the former value, so one call both reads and removes it.
    return SDL_SetWindowData(window, name, nullptr);
}

}  // namespace tw::win
