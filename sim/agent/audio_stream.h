#pragma once
// The agent's sound on the wire, for tests: a known tone as real Opus
// packets, one sealed audio datagram per packet at the packets' real-time
// pace, optionally regrouped into parity blocks (four data packets, then two
// repair packets), through a MediaPeer whose seeded link may lose, repeat or
// reorder them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "media_peer.h"
#include "opus_tone_source.h"

namespace tw::sim {

struct AudioStreamOptions {
    ToneSpec tone;
    bool parity = false;              // repair packets after every block of four
    std::uint32_t first_sequence = 0;
    std::uint32_t packets = 100;      // data packets to send
};

class AudioStreamSender {
public:
    AudioStreamSender() = default;
    ~AudioStreamSender();
    AudioStreamSender(const AudioStreamSender&) = delete;
    AudioStreamSender& operator=(const AudioStreamSender&) = delete;

    // Starts sending through `peer`, which must know its client already.
    // False when the encoder cannot be made.
    bool start(MediaPeer& peer, const AudioStreamOptions& options);
    // Waits until every packet was handed to the link; false on time-out.
    bool wait_done(std::chrono::milliseconds timeout);
    void stop();

    std::uint32_t data_sent() const { return data_sent_.load(); }
    std::uint32_t repairs_sent() const { return repairs_sent_.load(); }
    // Datagrams the peer refused to send (no client yet).
    std::uint32_t refused() const { return refused_.load(); }

private:
    void run(MediaPeer& peer, AudioStreamOptions options);

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> data_sent_{0};
    std::atomic<std::uint32_t> repairs_sent_{0};
    std::atomic<std::uint32_t> refused_{0};
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
};

}  // namespace tw::sim
