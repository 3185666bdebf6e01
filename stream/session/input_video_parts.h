#pragma once
// Offers the video pipeline's parts to the input pipeline: the video socket as
// the input sender's shared path, its media round trip and the reassembly's
// figures for the link statistics, and the cursor feed and the renderer's
// layout for the client cursor. The input pipeline's install calls it when
// the video pipeline was installed first; a later call (before connect)
// replaces what a test put in their place.
namespace tw {

class Launcher;

void offer_video_parts_to_input(Launcher& launcher);

}  // namespace tw
