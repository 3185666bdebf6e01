#pragma once
// The point where a reassembled video frame leaves the reassembly for the
// decoder. The engine's own build does nothing here; the engine that the
// end-to-end tests run links a tap of their own in its place
// (tests/e2e/video_frame_tap_file.cpp), which writes what every frame was, so
// a test can check each one against what the agent encoded.
#include <cstdint>
#include <vector>

namespace tw {

void tap_video_frame(std::uint32_t frame_id, const std::vector<std::uint8_t>& bytes, bool keyframe);

}  // namespace tw
