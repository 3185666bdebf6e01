#pragma once
// Audio parity groups: regroups the audio packets into blocks of four (40 ms
// at 10 ms a packet) that the agent protects with two repair packets, rebuilds
// up to two lost packets of a block with the fountain code, releases the
// packets strictly in sequence order with a concealment placeholder in the
// place of every packet that cannot be had in time, and drives decoding and
// playback through three callbacks.
//
// No lock of its own: the owner calls every operation under its audio mutex.
// All times are milliseconds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "fec/fountain.h"

namespace tw {

struct ReleasedAudio {
    std::uint32_t sequence = 0;
    bool placeholder = false;
    std::vector<std::uint8_t> payload;  // empty for a placeholder
};

class AudioFecBuffer {
public:
    static constexpr std::size_t kGroupSlots = 8;
    static constexpr std::size_t kMaxPacket = 1146;
    static constexpr std::size_t kRepairHeaderBytes = 16;
    static constexpr int kMaxFrameSamples = 5760;  // 120 ms at 48 kHz, the largest Opus frame

    // fountain_init initialises the Wirehair library before each repair
    // (tests pass one that fails); when it fails, the repair fails and every
    // packet missing from the block is concealed.
    explicit AudioFecBuffer(fec::FountainInit fountain_init = fec::fountain_init);

    // Samples per channel written (<= 0: nothing).
    std::function<int(float* pcm, int samples)> conceal;
    // Samples per channel decoded (< 1: failure).
    std::function<int(const std::uint8_t* packet, std::size_t length, float* pcm, int max_samples)> decode;
    std::function<void(const float* pcm, int samples)> play;
    int channels = 2;
    bool enabled = false;

    void reset();
    void push_data(std::uint32_t sequence, const std::uint8_t* packet, std::size_t length, std::uint64_t now_ms,
                   std::vector<ReleasedAudio>& out);
    void push_repair(std::uint32_t frame_id, std::uint16_t packet_index, std::uint16_t packet_count,
                     const std::uint8_t* plaintext, std::size_t length, std::uint64_t now_ms,
                     std::vector<ReleasedAudio>& out);
    void tick(std::uint64_t now_ms, std::vector<ReleasedAudio>& out);
    void decode_and_play(std::vector<ReleasedAudio>& out);

    int frame_samples() const { return frame_samples_; }
    std::uint64_t frame_duration_ms() const { return frame_ms_; }

    // Counters, read by the owner under its audio mutex.
    std::uint64_t repair_symbols = 0;
    std::uint64_t groups_opened = 0;
    std::uint64_t packets_rebuilt = 0;
    std::uint64_t repair_attempts = 0;
    std::uint64_t repair_failed = 0;
    std::uint64_t placeholders_played = 0;
    std::uint64_t decode_failures = 0;
    std::uint64_t late_packets = 0;
    std::uint64_t late_after_conceal = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t resyncs = 0;
    std::uint64_t guard_rejects = 0;
    std::uint64_t bad_packets = 0;

private:
    struct AudioGroup {
        bool in_use = false;
        std::uint32_t base = 0;
        std::array<bool, 4> data_present{};
        std::array<std::vector<std::uint8_t>, 4> data{};
        std::array<bool, 2> repair_present{};
        std::array<std::vector<std::uint8_t>, 2> repair{};
        bool header_known = false;
        std::array<std::uint8_t, kRepairHeaderBytes> header{};
        std::uint64_t header_time = 0;
        bool last_arrived = false;
        std::uint64_t last_time = 0;
        int highest_index = -1;
        std::uint64_t highest_time = 0;
        bool finished = false;
        std::array<bool, 4> rebuilt_present{};
        std::array<std::vector<std::uint8_t>, 4> rebuilt{};
    };
    struct RecentRelease {
        std::uint32_t sequence = 0;
        bool placeholder = false;
    };

    // Applies the sequence rules to q; false when the packet is to be dropped.
    bool sequence_rules(std::uint32_t q, bool data);
    void resync(std::uint32_t q);
    void arm_skip(std::uint32_t block, std::uint64_t now);
    AudioGroup* find_group(std::uint32_t base);
    AudioGroup* find_or_open_group(std::uint32_t base, std::uint64_t now);
    void finish_due_groups(std::uint64_t now);
    void finish_group(AudioGroup& g);
    bool repair_group(AudioGroup& g);
    void collect_ready(std::uint64_t now, std::vector<ReleasedAudio>& out);
    void release(std::uint32_t sequence, bool placeholder, std::vector<std::uint8_t> payload,
                 std::vector<ReleasedAudio>& out);
    void conceal_one();

    fec::FountainInit fountain_init_;
    std::array<AudioGroup, kGroupSlots> groups_{};
    bool started_ = false;
    std::uint32_t next_ = 0;
    std::uint32_t highest_base_ = 0;
    bool skip_armed_ = false;
    std::uint64_t skip_deadline_ = 0;
    std::array<RecentRelease, 8> recent_{};
    std::size_t recent_next_ = 0;
    std::size_t recent_fill_ = 0;
    int frame_samples_ = 480;
    std::uint64_t frame_ms_ = 10;
    std::vector<float> pcm_;
};

}  // namespace tw
