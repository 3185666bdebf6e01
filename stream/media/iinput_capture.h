#pragma once
// How the session drives the local input capture: start it on the session
// window, take the records it produced, stop it.
#include <string>
#include <vector>

#include "platform/input/raw_input.h"
#include "transport/input_event.h"

namespace tw {

class IInputCapture {
public:
    virtual ~IInputCapture() = default;
    virtual bool start(rawinput::WindowHandle window) = 0;
    // The records produced since the last call, oldest first.
    virtual std::vector<InputEvent> take_events() = 0;
    virtual void stop() = 0;
    virtual std::string name() const = 0;
};

}  // namespace tw
