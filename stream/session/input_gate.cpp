/*
 * Decides record by record what may go on to the agent and remembers the buttons byte last let
 * through. Both filter and pass take the mutex, read the panel state and leave the choice to
 * decide_locked, which therefore must be called with the mutex held.
 */
#include "session/input_gate.h"

namespace tw {
namespace {
constexpr std::uint8_t kKeyUp = static_cast<std::uint8_t>(InputEventType::KeyUp);
constexpr std::uint8_t kMouseButtons = static_cast<std::uint8_t>(InputEventType::MouseButtons);
constexpr std::uint8_t kPointerAbsolute = static_cast<std::uint8_t>(InputEventType::PointerAbsolute);
}  // namespace

bool InputGate::decide_locked(InputEvent& e, bool open) {
    const std::uint8_t type = e.type();
    if (!open) {
        if (input_event_has_buttons(type)) held_buttons_ = e.buttons();
        return true;
    }
    if (type == kKeyUp) return true;  // keys pressed before the panel opened are released
    if (type == kMouseButtons || type == kPointerAbsolute) {
        // With left and right held and a record saying left and middle, the result is left: the
        // release of right goes out, the press of middle does not.
        const auto now_held = static_cast<std::uint8_t>(held_buttons_ & e.buttons());
        if (now_held == held_buttons_) return false;  // nothing released: no new press gets through
        held_buttons_ = now_held;
        e.set_buttons(now_held);
        return true;
    }
    return false;
}

void InputGate::filter(std::vector<InputEvent>& events) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool open = panel_open();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // kept never runs ahead of i, so the copy cannot overwrite a record that is still to be
        // read.
        if (decide_locked(events[i], open)) events[kept++] = events[i];
    }
    events.resize(kept);
}

bool InputGate::pass(InputEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return decide_locked(event, panel_open());
}

void InputGate::forget_buttons() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_buttons_ = 0;
}

std::uint8_t InputGate::held_buttons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_buttons_;
}

}  // namespace tw
