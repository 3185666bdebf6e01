#pragma once
// The point where a reassembled video frame leaves the reassembly for the
// decoder. The engine's own build does nothing here; the engine that the
// end-to-end tests run is linked with the test-hook build of this file, which
// writes one line "FRAME_ID HASH LENGTH KEY" per frame to the file named by
// the environment variable TW_TEST_FRAME_TAP (HASH: 64-bit FNV-1a of the
// frame's bytes without its trailing zero bytes, in 16 hex digits: a rebuilt
// last packet comes zero-padded; KEY: 1 for a keyframe, else 0), so a test can
// check every frame against what the agent encoded.
#include <cstdint>
#include <vector>

namespace tw {

void tap_video_frame(std::uint32_t frame_id, const std::vector<std::uint8_t>& bytes, bool keyframe);

}  // namespace tw
