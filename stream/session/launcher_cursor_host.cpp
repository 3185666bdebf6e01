/*
 * Forwards what the client cursor asks for to the Launcher it was built with and keeps no state of
 * its own. The layout and the cursor feed come through optional hooks on the input pipeline, so a
 * missing pipeline or an unset hook gives false or a null feed.
 */
#include "session/launcher_cursor_host.h"

#include "session/launcher.h"
#include "session/launcher_input.h"

namespace tw {

std::uint32_t LauncherCursorHost::granted_caps() const { return launcher_.effective_caps(); }

bool LauncherCursorHost::render_layout(CursorRenderLayout& out) {
    LauncherInput* in = launcher_.input_pipeline();
    return in != nullptr && in->render_layout && in->render_layout(out);
}

CursorFeed* LauncherCursorHost::cursor_feed() {
    LauncherInput* in = launcher_.input_pipeline();
    return in != nullptr && in->cursor_feed ? in->cursor_feed() : nullptr;
}

RawInputWin* LauncherCursorHost::raw_input() { return launcher_.raw_input(); }

InputSender* LauncherCursorHost::input_sender() { return launcher_.input_sender(); }

void LauncherCursorHost::send_pointer_event(const InputEvent& event) { launcher_.send_pointer_event(event); }

void LauncherCursorHost::release_pointer_buttons() { launcher_.release_pointer_buttons(); }

}  // namespace tw
