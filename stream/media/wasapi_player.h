#pragma once
// Plays the session's decoded audio (48 kHz, stereo, float) on the default
// output. A ring between the receive threads and the device holds a small,
// adaptive playout target: 20 ms, growing after repeated underruns (to 30 ms,
// or 70 ms while the audio comes through the TURN relay) and decaying back
// when playback stays smooth; the queue is capped at the target + 10 ms by
// dropping the oldest samples. A playback thread refills the device buffer
// on each of the device's period wake-ups.
#include "media/playout_stats.h"
#include "platform/audio/audio_endpoint.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tw {

class WasapiPlayer {
public:
    static constexpr std::uint32_t initial_target_ms = 20;
    static constexpr std::uint32_t direct_max_target_ms = 30;
    static constexpr std::uint32_t relayed_max_target_ms = 70;
    static constexpr std::uint32_t direct_growth_ms = 5;
    static constexpr std::uint32_t relayed_growth_ms = 10;
    static constexpr std::uint32_t decay_step_ms = 5;
    static constexpr std::uint32_t cap_margin_ms = 10;
    // An underrun within this time of the previous one grows the target.
    static constexpr std::uint64_t underrun_window_ms = 10000;
    // The target shrinks after this long without an underrun or a decay step.
    static constexpr std::uint64_t decay_interval_ms = 10000;
    static constexpr std::uint64_t ring_capacity_samples = 24000;  // 250 ms
    static constexpr std::uint64_t fade_samples = 192;             // 2 ms
    static constexpr std::uint32_t event_wait_ms = 100;

    // Plays on this machine's default output.
    WasapiPlayer();
    // Plays on the default output of `enumerator` (a test passes a device it drives).
    explicit WasapiPlayer(std::shared_ptr<audio::DeviceEnumerator> enumerator);
    ~WasapiPlayer();
    WasapiPlayer(const WasapiPlayer&) = delete;
    WasapiPlayer& operator=(const WasapiPlayer&) = delete;

    // The default output endpoint, exclusive mode else shared mode, the ring.
    bool initialize();
    // Starts the device stream and the playback thread.
    bool start();
    // Appends decoded interleaved audio; applies the target decay, the cap and the ring limit.
    void push(const float* samples, int frames);
    // Audio now arrives through the TURN relay (true) or directly (false).
    void set_relayed(bool relayed);
    PlayoutStats stats();
    // Ends the playback thread and stops the device stream.
    void stop();
    // stop, then lets go of the device.
    void release();

    bool exclusive() const { return exclusive_.load(std::memory_order_relaxed); }

    // Set by the owner; while set, push queues silence in place of the samples.
    std::atomic<bool> muted{false};
    std::atomic<std::uint32_t> underruns{0};
    std::atomic<std::uint32_t> ring_overruns{0};
    std::atomic<std::uint32_t> cap_drops{0};

private:
    bool init_exclusive();
    bool init_shared();
    bool init_client(audio::ShareMode mode);
    void release_client();
    void playback_loop(std::stop_token stop);
    // Fills one device buffer of n samples from the ring; under the player mutex.
    void fill_locked(float* out, std::uint64_t n);
    void announce_locked();

    std::shared_ptr<audio::DeviceEnumerator> injected_enumerator_;
    std::shared_ptr<audio::DeviceEnumerator> enumerator_;
    std::unique_ptr<audio::AudioEndpoint> endpoint_;
    std::unique_ptr<audio::AudioClient> client_;
    std::shared_ptr<audio::AudioEvent> event_;

    std::int32_t sample_rate_ = 48000;
    std::int32_t channels_ = 2;
    std::uint32_t buffer_frames_ = 0;
    std::atomic<bool> exclusive_{false};
    std::atomic<bool> initialized_{false};

    std::mutex mutex_;  // the ring, the positions and the target state below
    std::vector<float> ring_;
    std::uint64_t read_pos_ = 0;
    std::uint64_t write_pos_ = 0;
    std::uint64_t ring_capacity_ = ring_capacity_samples;
    std::uint32_t playout_target_ms_ = initial_target_ms;
    bool relayed_ = false;
    std::uint64_t last_underrun_ms_ = 0;
    std::uint64_t last_decay_ms_ = 0;
    std::uint32_t announced_target_ms_ = initial_target_ms;
    std::uint64_t relayed_reports_ = 0;
    std::uint64_t samples_per_ms_ = 96;
    std::uint64_t fade_len_ = fade_samples;
    std::uint64_t fade_remaining_ = 0;
    bool playing_ = false;

    std::jthread thread_;
    std::atomic<bool> running_{false};
};

}  // namespace tw
