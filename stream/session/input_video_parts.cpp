/*
 * Fills the input pipeline's empty hooks with closures that keep only the Launcher's pointer and
 * look up the video pipeline again on each call. A part that is missing at that moment gives
 * false, null or default figures instead of a stale pointer. The hooks must not be called once the
 * Launcher is gone.
 */
#include "session/input_video_parts.h"

#include "session/launcher.h"
#include "session/launcher_input.h"
#include "session/launcher_video.h"

namespace tw {

void offer_video_parts_to_input(Launcher& launcher) {
    LauncherInput* in = launcher.input_pipeline();
    if (in == nullptr || launcher.video() == nullptr) return;
    Launcher* l = &launcher;
    // A part already in place (a test's own) stays. The video pipeline's parts
    // live until the Launcher is destroyed; a stopped socket refuses the datagram.
    if (!in->mux_path && launcher.video()->receiver != nullptr) {
        in->mux_path = [l](const std::uint8_t* data, std::size_t length) {
            LauncherVideo* v = l->video();
            return v != nullptr && v->receiver != nullptr && v->receiver->send_to_peer(data, length);
        };
    }
    if (!in->video_link_figures) in->video_link_figures = [l] {
        VideoLinkFigures f;
        LauncherVideo* v = l->video();
        if (v == nullptr) return f;
        if (v->receiver) f.media_rtt_ms = v->receiver->media_rtt_ms();
        if (v->depacketizer) {
            // The two values are loaded one after the other, so they can belong to slightly
            // different moments.
            f.frames_given_up = v->depacketizer->lost_since_keyframe.load();
            f.awaiting_keyframe = v->depacketizer->awaiting_keyframe.load();
        }
        return f;
    };
    if (!in->cursor_feed) in->cursor_feed = [l]() -> CursorFeed* {
        LauncherVideo* v = l->video();
        // Points into the video pipeline's own struct and is valid only as long as that struct
        // lives.
        return v != nullptr ? &v->cursor_feed : nullptr;
    };
    if (!in->render_layout) in->render_layout = [l](CursorRenderLayout& out) {
        LauncherVideo* v = l->video();
        RenderLayout layout;
        if (v == nullptr || !v->renderer || !v->renderer->layout(layout)) return false;
        // Written only on success; on false the caller's layout keeps its old value. The values
        // are positional, so their order must follow the fields of CursorRenderLayout.
        out = CursorRenderLayout{layout.output_width, layout.output_height, layout.stream_width,
                                 layout.stream_height, layout.mode,          layout.src_x,
                                 layout.src_y,        layout.src_w,         layout.src_h,
                                 layout.dst_x,        layout.dst_y,         layout.dst_w,
                                 layout.dst_h};
        return true;
    };
}

}  // namespace tw
