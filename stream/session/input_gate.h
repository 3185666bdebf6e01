#pragma once
// Keeps input meant for an open overlay panel away from the agent without
// ever leaving a button or key stuck down there.
//
// With the panel closed every record passes, and the pointer records tell the
// gate which buttons the agent holds. With the panel open only releases pass:
// key ups, and button or pointer records that release buttons the agent holds
// (their buttons byte is rewritten so that no new press gets through).
//
// One decision at a time under the input mutex, so records from the window
// thread and from the pipeline thread see one button state.
#include <cstdint>
#include <mutex>
#include <vector>

#include "session/panel_state.h"
#include "transport/input_event.h"

namespace tw {

class InputGate {
public:
    // Without a panel state the panel counts as closed.
    explicit InputGate(const PanelState* panel = nullptr) : panel_(panel) {}

    // Set before the input threads start.
    void set_panel_state(const PanelState* panel) { panel_ = panel; }

    // Removes the records that may not pass, in place, keeping the order of
    // the rest; the panel state is read once for the whole batch.
    void filter(std::vector<InputEvent>& events);
    // One record; true when it passes (its buttons byte may have changed).
    bool pass(InputEvent& event);
    // The agent was told that every button is up.
    void forget_buttons();
    // The pointer buttons the agent was last told are down.
    std::uint8_t held_buttons() const;

private:
    bool decide_locked(InputEvent& event, bool panel_open);
    bool panel_open() const { return panel_ != nullptr && panel_->panel_open(); }

    const PanelState* panel_;
    mutable std::mutex mutex_;
    std::uint8_t held_buttons_ = 0;
};

}  // namespace tw
