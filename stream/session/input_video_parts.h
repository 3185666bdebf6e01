#pragma once
// Offers the video pipeline's parts to the input pipeline: the video socket as
// the input sender's shared path, its media round trip and the reassembly's
// figures for the link statistics, and the cursor feed and the renderer's
// layout for the client cursor. The input pipeline's start calls it, after
// the video pipeline started; parts already in place stay, and the shared path
// is offered only when there is a video socket.
namespace tw {

class Launcher;

void offer_video_parts_to_input(Launcher& launcher);

}  // namespace tw
