#pragma once
// Four process-wide times (now_us, 0 = not yet) of the session's first
// picture: the first video datagram, the first keyframe datagram, the first
// picture decoded and the first picture presented. The video path sets the
// first two; the overlay sets the last two and shows all four.
#include <atomic>
#include <cstdint>

namespace tw {

struct FirstFrameTimeline {
    std::atomic<std::uint64_t> first_datagram_us{0};
    std::atomic<std::uint64_t> first_keyframe_us{0};
    std::atomic<std::uint64_t> first_decoded_us{0};
    std::atomic<std::uint64_t> first_presented_us{0};

    void reset() {
        first_datagram_us.store(0);
        first_keyframe_us.store(0);
        first_decoded_us.store(0);
        first_presented_us.store(0);
    }
};

inline FirstFrameTimeline& first_frame_timeline() {
    static FirstFrameTimeline timeline;
    return timeline;
}

}  // namespace tw
