#pragma once
// Video reassembly: turns the session's video datagrams into whole encoded
// frames, repaired with XOR parity and the fountain code, and hands them to
// frame_sink in frame order. After any loss, frames that are not keyframes are
// withheld until a keyframe completes, so the decoder's reference chain stays
// intact.
//
// push() runs on several network threads at once (and on the TURN worker's
// thread); poll() and loss_stats() on the pipeline thread. Frames reach the
// sink on the pushing thread, never under the state mutex, in the order in
// which they completed.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fec/fountain.h"
#include "transport/frame_loss_stats.h"

namespace tw {

class Decryption;

class Depacketizer {
public:
    using FrameSink = std::function<void(std::uint32_t frame_id, std::vector<std::uint8_t>&& bytes, bool keyframe)>;

    // Limits of the datagrams and of the state one sender can make us hold.
    static constexpr std::size_t kMinDatagram = 38;
    static constexpr std::size_t kMaxDatagram = 1200;
    static constexpr std::uint32_t kMaxPackets = 4096;
    static constexpr std::size_t kPacketBytes = 1162;      // data packet plaintext, fountain block size
    static constexpr std::size_t kScratchBytes = 1226;
    static constexpr std::size_t kMaxPendingFrames = 256;
    static constexpr std::uint64_t kMaxPendingBytes = 64ull << 20;
    static constexpr std::size_t kMaxHeldFrames = 64;
    static constexpr std::uint64_t kMaxHeldBytes = 8ull << 20;
    static constexpr std::size_t kMaxRepairSymbols = 256;
    static constexpr unsigned kMaxFountainAttempts = 8;
    static constexpr std::uint64_t kDefaultReorderWindowUs = 40000;
    static constexpr std::uint64_t kKeyframeIdleUs = 250000;
    static constexpr std::uint64_t kKeyframeLifetimeUs = 1500000;
    static constexpr std::uint64_t kFrameIdleUs = 100000;
    static constexpr std::uint64_t kFrameLifetimeUs = 500000;

    // Keeps a reference to the video decryption (not owned). fountain_init
    // initialises the Wirehair library (tests pass one that fails); when it
    // fails, only XOR groups are repaired.
    explicit Depacketizer(Decryption& decryption, fec::FountainInit fountain_init = fec::fountain_init);
    Depacketizer(const Depacketizer&) = delete;
    Depacketizer& operator=(const Depacketizer&) = delete;

    // Set by the owner before the first push; when empty, completed frames vanish.
    FrameSink frame_sink;

    void set_reorder_window(std::uint64_t us);
    // One video datagram; true when it stored a new data packet.
    bool push(const std::uint8_t* data, std::size_t length);
    // Expires the reorder window and stale frames (about every 5 ms).
    void poll();
    // The owner discarded a delivered frame that was not a keyframe.
    void note_frame_dropped();
    FrameLossStats loss_stats() const;
    bool fountain_available() const { return fountain_available_; }

    // Counters, read by the owner without the state mutex.
    std::atomic<std::uint64_t> decrypt_failures{0};
    std::atomic<std::uint64_t> lost_since_keyframe{0};
    std::atomic<std::uint64_t> withheld{0};
    std::atomic<std::uint64_t> never_seen{0};
    std::atomic<std::uint64_t> released_from_hold{0};
    std::atomic<std::uint64_t> repaired{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> idr_requests{0};  // raised by the owner's run loop
    std::atomic<std::uint32_t> last_complete_frame{0};
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> completed_at_last_loss{0};
    std::atomic<std::uint64_t> packets_expected{0};
    std::atomic<std::uint64_t> packets_received{0};
    // Datagrams dropped before opening: bad length, packet count or index.
    std::atomic<std::uint64_t> malformed{0};
    std::atomic<bool> awaiting_keyframe{true};

private:
    struct RepairSymbol {
        std::uint8_t id = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct PendingFrame {
        std::uint32_t frame_id = 0;
        std::uint16_t packet_count = 0;
        bool keyframe = false;
        std::uint64_t first_arrival = 0;
        std::uint64_t last_arrival = 0;
        std::vector<std::vector<std::uint8_t>> slots;
        std::vector<bool> received;
        std::uint16_t received_count = 0;
        std::uint64_t last_packet_length = 0;
        std::uint64_t bytes = 0;
        std::vector<RepairSymbol> repair_symbols;
        std::uint8_t fountain_attempts = 0;
    };
    struct HeldFrame {
        std::uint32_t frame_id = 0;
        std::vector<std::uint8_t> bytes;
        bool keyframe = false;
        std::uint64_t completion_time = 0;
    };
    struct ReadyFrame {
        std::uint32_t frame_id = 0;
        std::vector<std::uint8_t> bytes;
        bool keyframe = false;
    };
    enum class LossReason { LostReorder, Superseded, Idle, Lifetime, Evicted };
    struct FrameIdHash {
        std::size_t operator()(std::uint32_t id) const;  // FNV-1a 64 over the 4 id bytes
    };
    using PendingMap = std::unordered_map<std::uint32_t, PendingFrame, FrameIdHash>;

    void try_complete(std::uint32_t frame_id, std::uint64_t now, std::vector<ReadyFrame>& ready);
    void xor_repair(PendingFrame& f);
    void fountain_repair(PendingFrame& f);
    void store_rebuilt(PendingFrame& f, std::size_t index, std::vector<std::uint8_t>&& bytes);
    void deliver(PendingMap::iterator it, std::vector<std::uint8_t>&& bytes, bool keyframe,
                 std::vector<ReadyFrame>& ready);
    void hold(PendingMap::iterator it, std::vector<std::uint8_t>&& bytes, std::uint64_t now);
    void withhold(std::uint32_t frame_id, std::uint64_t now);
    void drain_held(std::vector<ReadyFrame>& ready);
    void check_reorder_window(std::uint64_t now);
    void close_reorder_window(std::uint32_t frame_b, std::uint64_t now);
    void give_up(PendingMap::iterator it, LossReason reason, std::uint64_t now);
    void give_up_older(std::uint32_t frame_id, LossReason reason, std::uint64_t now, const char* by);
    void evict_one(std::uint64_t now);
    void raise_high_water(std::uint32_t id);
    void drop_held(std::uint64_t count_as_withheld);
    void rebaseline(std::uint32_t from, std::uint32_t to);
    void count_late(std::uint32_t frame_id, std::uint64_t now);

    Decryption& decryption_;
    bool fountain_available_ = false;

    mutable std::mutex state_mutex_;
    std::mutex delivery_mutex_;

    PendingMap pending_;
    std::uint64_t pending_bytes_ = 0;
    std::uint32_t high_water_ = 0;
    bool have_baseline_ = false;
    bool chain_established_ = false;
    std::uint32_t last_delivered_ = 0;
    std::map<std::uint32_t, HeldFrame> held_;
    std::uint64_t held_bytes_ = 0;
    std::uint64_t reorder_window_us_ = kDefaultReorderWindowUs;
    struct LostEntry {
        std::uint32_t frame_id = 0;
        std::uint64_t time = 0;  // 0 = empty
    };
    std::array<LostEntry, 64> lost_ring_{};
    std::size_t lost_ring_next_ = 0;
    FrameLossStats stats_{};
};

}  // namespace tw
