#pragma once
// Faults a test injects through the GPU layer (a failed resize, a lost device,
// a refused waitable swap chain, a refused queued move). Counters are consumed one call at a time.
#include <atomic>

namespace tw::gpu {

struct Faults {
    std::atomic<int> fail_create_device{0};          // the next N device creations fail
    std::atomic<int> refuse_waitable_swap_chain{0};  // the next N waitable swap chains are refused
    std::atomic<int> fail_swap_chain{0};             // the next N swap chain creations fail
    std::atomic<int> fail_resize_buffers{0};         // the next N resizes fail
    std::atomic<int> fail_video_processor{0};        // the next N video processors cannot be made
    std::atomic<int> lose_device_on_present{0};      // the next present loses the device (for good)
    std::atomic<int> refuse_queued_move{0};          // the next N queued moves are refused (nothing queued)

    void reset() {
        fail_create_device = 0;
        refuse_waitable_swap_chain = 0;
        fail_swap_chain = 0;
        fail_resize_buffers = 0;
        fail_video_processor = 0;
        lose_device_on_present = 0;
        refuse_queued_move = 0;
    }
};

Faults& faults();

}  // namespace tw::gpu
