#pragma once
// What the client cursor needs of the session: the granted capabilities, the
// renderer's layout, the cursor feed, the raw input capture, the input sender
// for its feedback events, and the gated pointer path. The session object
// implements it; every call comes from the main thread.
#include <cstdint>

#include "media/cursor_feed.h"
#include "media/cursor_image.h"
#include "media/raw_input_win.h"
#include "transport/input_event.h"
#include "transport/input_sender.h"

namespace tw {

class ClientCursorHost {
public:
    virtual ~ClientCursorHost() = default;
    // The capability bits the agent granted (bit value 4: client-drawn cursor).
    virtual std::uint32_t granted_caps() const = 0;
    // The renderer's last picture layout; false without a renderer or a picture.
    virtual bool render_layout(CursorRenderLayout& out) = 0;
    // Null when the session has none of these.
    virtual CursorFeed* cursor_feed() = 0;
    virtual RawInputWin* raw_input() = 0;
    virtual InputSender* input_sender() = 0;
    // Absolute pointer, button and wheel records, through the panel gate.
    virtual void send_pointer_event(const InputEvent& event) = 0;
    // Tells the agent that every button is up and forgets the button state.
    virtual void release_pointer_buttons() = 0;
};

}  // namespace tw
