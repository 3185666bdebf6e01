/*
 * Discards each frame it is handed, leaving the bytes untouched.
 */
#include "session/video_frame_tap.h"

namespace tw {

void tap_video_frame(std::uint32_t, const std::vector<std::uint8_t>&, bool) {}

}  // namespace tw
