#pragma once
// The simulator program's sound: an audio media endpoint on its own UDP port
// that answers the engine's audio probes and, once the engine's audio socket
// has probed it, streams a tone as sealed Opus packets (directly or in parity
// blocks, through a seeded lossy link). Options: --audio-*.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "agent_options.h"
#include "fec/fountain.h"
#include "audio_stream.h"
#include "media_peer.h"

namespace tw::sim {

struct AgentAudioOptions {
    bool enabled = false;            // --audio-tone given
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;          // 0: any free port
    AudioStreamOptions stream;       // the tone, parity and length
    LinkImpairment impairment;
};

// Registers the audio options; they fill `options` as they are parsed.
// Without the fountain code (fountain: false) --audio-parity is refused.
void add_audio_options(OptionTable& table, AgentAudioOptions& options, bool fountain = fec::fountain_built_in());

class AgentAudio {
public:
    AgentAudio() = default;
    ~AgentAudio();
    AgentAudio(const AgentAudio&) = delete;
    AgentAudio& operator=(const AgentAudio&) = delete;

    // Binds the endpoint with the session's audio key (32 bytes) and waits on
    // its own thread for the engine's first probe before sending.
    bool start(const AgentAudioOptions& options, const std::vector<std::uint8_t>& audio_key);
    void stop();
    std::uint16_t port() const { return peer_.port(); }
    // The endpoint itself (its client, its probe filter).
    MediaPeer& peer() { return peer_; }
    // Waits until every packet of the stream was handed to the link; false on time-out.
    bool wait_sent(std::chrono::milliseconds timeout);
    std::uint32_t packets_sent() const { return sender_.data_sent(); }

private:
    void run();

    AgentAudioOptions options_;
    MediaPeer peer_;
    AudioStreamSender sender_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable sent_cv_;
    bool sent_ = false;
};

}  // namespace tw::sim
