#pragma once
// The session as the client cursor sees it: the agreed capabilities, the
// renderer's layout and the cursor feed from the video pipeline, and the
// raw input capture, the input sender and the gated pointer path from the
// input pipeline. Main thread only, like the client cursor.
#include "media/client_cursor_host.h"

namespace tw {

class Launcher;

class LauncherCursorHost : public ClientCursorHost {
public:
    explicit LauncherCursorHost(Launcher& launcher) : launcher_(launcher) {}

    std::uint32_t granted_caps() const override;
    bool render_layout(CursorRenderLayout& out) override;
    CursorFeed* cursor_feed() override;
    RawInputWin* raw_input() override;
    InputSender* input_sender() override;
    void send_pointer_event(const InputEvent& event) override;
    void release_pointer_buttons() override;

private:
    Launcher& launcher_;
};

}  // namespace tw
