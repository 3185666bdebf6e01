#pragma once
// The video path's own waits, per shown picture, in now_us: when the frame's
// last datagram was handed to the reassembly, when the frame entered the
// decode queue, when its decode started and ended (the picture handed to the
// render thread), when the render thread took it, when the swap chain granted
// the render thread its slot, and when the present returned. The render
// thread writes one record per shown picture into a fixed ring; nothing is
// allocated per picture.
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tw {

struct PathTimes {
    std::uint64_t last_datagram_us = 0;  // 0: delivered later by the reassembly's poll (not known)
    std::uint64_t queued_us = 0;
    std::uint64_t decode_start_us = 0;
    std::uint64_t handed_us = 0;
    std::uint64_t taken_us = 0;
    std::uint64_t slot_us = 0;
    std::uint64_t presented_us = 0;
};

class PathWaitRing {
public:
    static constexpr std::size_t kCapacity = 1024;

    // Render thread, once per shown picture.
    void record(const PathTimes& times);
    // The records held, oldest first (at most kCapacity).
    std::vector<PathTimes> snapshot() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::array<PathTimes, kCapacity> ring_{};
    std::uint64_t written_ = 0;
};

// One stage's spread over the records that have it, in milliseconds.
struct StageSpread {
    std::size_t samples = 0;
    double median_ms = 0;
    double p95_ms = 0;
};

struct PathWaitSummary {
    StageSpread receive;  // last datagram -> pushed into the decode queue
    StageSpread queue;    // in the decode queue
    StageSpread handoff;  // decode end -> taken by the render thread
    StageSpread slot;     // taken -> the swap chain's slot granted
    StageSpread decode;   // decode start -> decode end
    StageSpread draw;     // slot granted -> present returned
    StageSpread waits;    // receive + queue + hand-off, per picture (the slot apart)
    StageSpread waits_with_slot;
};

PathWaitSummary summarize_path_waits(const std::vector<PathTimes>& records);

}  // namespace tw
