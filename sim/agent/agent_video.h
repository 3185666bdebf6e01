#pragma once
// The simulator program's picture: a video media endpoint on its own UDP port
// that answers the engine's video probes and, once the engine's video socket
// has probed it, streams real H.264 or HEVC frames of a chosen picture as
// sealed media datagrams at the session's rate, through a seeded lossy link.
// The frames are encoded once at start as a one-second clip that loops; every
// loop begins with a keyframe, so a receiver that lost frames recovers within
// a second. Options: --video-*.
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "agent_options.h"
#include "fec/fountain.h"
#include "media_fec.h"
#include "media_peer.h"
#include "video_source.h"

namespace tw::sim {

struct AgentVideoOptions {
    bool enabled = false;  // --video-picture given
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::string probes_from; // non-empty: probes from other addresses go unanswered
    VideoSpec spec;
    VideoFecOptions fec;
    LinkImpairment impairment;
    // Non-empty: one line "FRAME_ID HASH LENGTH" per frame sent (before the
    // link's losses); see frame_hash_text.
    std::string frame_hashes_path;
};

// The 64-bit FNV-1a of a frame's bytes without its trailing zero bytes, as 16
// lower-case hex digits. The wire does not carry a frame's length: a receiver
// that rebuilds the last packet of a frame pads it with zeros, which the
// decoder takes as trailing zero bytes of the stream. Hashing without them
// lets the receiver's frame be compared with the sent one.
std::string frame_hash_text(const std::vector<std::uint8_t>& bytes);

// Registers the video options; they fill `options` as they are parsed.
// Without the fountain code (fountain: false) --video-fountain is refused.
void add_video_options(OptionTable& table, AgentVideoOptions& options, bool fountain = fec::fountain_built_in());

class AgentVideo {
public:
    AgentVideo() = default;
    ~AgentVideo();
    AgentVideo(const AgentVideo&) = delete;
    AgentVideo& operator=(const AgentVideo&) = delete;

    // Encodes the clip, binds the endpoint with the session's video key (32
    // bytes) and waits on its own thread for the engine's first probe.
    bool start(const AgentVideoOptions& options, const std::vector<std::uint8_t>& video_key, std::string& error);
    void stop();
    std::uint16_t port() const { return peer_.port(); }
    std::uint64_t frames_sent() const { return frames_sent_.load(); }
    // The endpoint itself (its control handler, its client, sending to it).
    MediaPeer& peer() { return peer_; }

private:
    void run();

    AgentVideoOptions options_;
    std::array<std::uint8_t, 32> key_{};
    std::vector<EncodedFrame> clip_;
    MediaPeer peer_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> frames_sent_{0};
    std::FILE* frame_hashes_ = nullptr;
};

}  // namespace tw::sim
