#pragma once
// The agent's media endpoint of one stream, for tests: one UDP socket that
// echoes the engine's probes, punches towards it, answers the coordinated
// fallback's confirmations and sends sealed media datagrams (22-byte header,
// ChaCha20-Poly1305 IETF with the header as associated data) through a seeded
// lossy link. Written from the wire description, apart from the engine's code.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tw::sim {

// Seeded impairment of a datagram stream.
struct LinkImpairment {
    double loss = 0.0;       // probability a datagram is dropped
    double duplicate = 0.0;  // probability it is sent twice
    double reorder = 0.0;    // probability it is held back behind the next one
    std::uint32_t seed = 1;
};

class ImpairedLink {
public:
    explicit ImpairedLink(const LinkImpairment& impairment = {});
    // The datagrams to send now for this one, in order.
    std::vector<std::vector<std::uint8_t>> push(std::vector<std::uint8_t> datagram);
    // Whatever is still held back.
    std::vector<std::vector<std::uint8_t>> flush();

    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t duplicated() const { return duplicated_; }
    std::uint64_t reordered() const { return reordered_; }

private:
    LinkImpairment impairment_;
    std::mt19937 rng_;
    std::vector<std::vector<std::uint8_t>> held_;
    std::uint64_t dropped_ = 0, duplicated_ = 0, reordered_ = 0;
};

// The clear header fields of one media datagram.
struct MediaFields {
    std::uint32_t kind = 1;  // 1 video, 2 audio, 3 cursor
    std::uint32_t frame_id = 0;
    std::uint16_t packet_index = 0;
    std::uint16_t packet_count = 1;
    std::uint8_t flags = 0;  // 0x01 keyframe, 0x02 video repair, 0x20 second nonce domain
    std::uint8_t repair_symbol_id = 0;
    std::array<std::uint8_t, 8> opaque{};
};

// The whole datagram: header, then the sealed payload and its tag.
std::vector<std::uint8_t> seal_media_datagram(const std::array<std::uint8_t, 32>& key, const MediaFields& fields,
                                              const std::vector<std::uint8_t>& payload);

struct MediaPeerOptions {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;             // 0: the system's choice
    std::array<std::uint8_t, 32> key{};  // the stream key; its first 8 bytes are the probe token
    bool echo_probes = true;             // false: a silent agent
    bool echo_from_other_port = false;   // echoes and fallback probes leave from a second socket
    bool echo_confirmations = true;      // "TWP2" echoed back
    int echo_delay_ms = 0;
    LinkImpairment impairment;
};

struct ProbeSeen {
    std::string magic;  // "TWP1", "TWK1", "TWP2" or "" for anything else of 12 bytes
    std::string from_address;
    std::uint16_t from_port = 0;
    bool token_ok = false;
    std::chrono::steady_clock::time_point at;
};

class MediaPeer {
public:
    MediaPeer() = default;
    ~MediaPeer();
    MediaPeer(const MediaPeer&) = delete;
    MediaPeer& operator=(const MediaPeer&) = delete;

    bool start(const MediaPeerOptions& options);
    void stop();
    std::uint16_t port() const { return port_; }
    std::uint16_t other_port() const { return other_port_; }

    void set_echo_probes(bool on) { echo_probes_ = on; }
    // Probes from any other address are recorded but neither answered nor
    // taken as the client: an agent whose direct path is blocked, reachable
    // only through its relay (empty: every address; port 0: every port).
    void accept_probes_only_from(const std::string& address, std::uint16_t port = 0);
    // Direct control datagrams ("TWC1") that arrive go to this handler (empty: ignored).
    using ControlHandler = std::function<bool(const std::uint8_t* data, std::size_t length)>;
    void set_control_handler(ControlHandler handler);
    // Every other datagram that is not a 12-byte probe frame (input datagrams
    // sent to the media port, say) goes to this handler (empty: ignored).
    void set_other_handler(ControlHandler handler);
    void set_echo_confirmations(bool on) { echo_confirmations_ = on; }

    // Where media go: the sender of the last valid probe, unless set here.
    void set_client(const std::string& address, std::uint16_t port);
    bool client(std::string& address, std::uint16_t& port) const;

    // Punching towards the client: a "TWK1" check with the token.
    bool send_check(const std::string& address, std::uint16_t port);
    // The agent's side of "client_probe_sources": one probe frame to each port.
    void probe_sources(const std::string& address, const std::vector<std::uint16_t>& ports);
    // Sealed media to the client through the impaired link.
    bool send_media(const MediaFields& fields, const std::vector<std::uint8_t>& payload);
    // Any bytes to the client through the impaired link (malformed datagrams too).
    bool send_bytes(const std::vector<std::uint8_t>& datagram);
    // Bytes straight to an endpoint from the peer's socket.
    bool send_to(const std::string& address, std::uint16_t port, const std::vector<std::uint8_t>& datagram);
    void flush();

    std::vector<ProbeSeen> seen() const;
    std::size_t count(const std::string& magic, bool token_ok = true) const;
    bool wait_count(const std::string& magic, std::size_t n, std::chrono::milliseconds timeout) const;
    std::uint64_t media_sent() const { return media_sent_; }
    ImpairedLink link() const {
        std::lock_guard lock(mutex_);
        return link_;
    }

    std::array<std::uint8_t, 12> probe_frame() const;

private:
    void run();
    void handle(const std::uint8_t* data, std::size_t length, const void* from);
    bool send_raw(int fd, const std::vector<std::uint8_t>& data, const void* to);

    MediaPeerOptions options_;
    int fd_ = -1;
    int other_fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t other_port_ = 0;
    std::atomic<bool> stop_{false};
    std::string probe_source_;  // under mutex_
    std::uint16_t probe_source_port_ = 0;  // under mutex_
    ControlHandler other_handler_;  // under control_mutex_
    std::atomic<bool> echo_probes_{true};
    std::atomic<bool> echo_confirmations_{true};
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ProbeSeen> seen_;
    bool have_client_ = false;
    std::array<std::uint8_t, 16> client_{};  // sockaddr_in
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> data;
        std::array<std::uint8_t, 16> to;
        int fd;
    };
    std::deque<Delayed> delayed_;
    ImpairedLink link_;
    std::atomic<std::uint64_t> media_sent_{0};
    std::mutex control_mutex_;
    ControlHandler control_handler_;
};

}  // namespace tw::sim
