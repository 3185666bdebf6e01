#pragma once
// The agent's side of the direct control link, for tests: derives the mirror
// link keys from the session's input key and epoch, opens the engine's "TWC1"
// datagrams and answers them (acknowledgements, probe answers, a "pong" for a
// "ping"), and puts the reliable messages that arrive on either path (datagram
// or control connection line) back in "cseq" order, skipping the numbers the
// engine reports in "cdrop". Faults on command: incoming datagrams dropped,
// answers dropped, delayed, reordered or not sent at all.
// Written from the wire description, apart from the engine's own code.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tw::sim {

// The two directions' labels (the engine's constants).
inline constexpr char kLinkLabelToAgent[] = "TWC1 link engine->agent";
inline constexpr char kLinkLabelToEngine[] = "TWC1 link agent->engine";

// The labels this peer derives its keys with; other ones stand for an agent
// whose labels are not the engine's (its datagrams and the engine's never open).
struct LinkLabels {
    std::string to_agent = kLinkLabelToAgent;
    std::string to_engine = kLinkLabelToEngine;
};

using PeerKey = std::array<std::uint8_t, 32>;

// Keyed BLAKE2b-256 of label || epoch (u32 little-endian).
PeerKey derive_peer_key(const std::vector<std::uint8_t>& input_key, const std::string& label, std::uint32_t epoch);

// One sealed datagram; the nonce is drawn at random unless given.
std::vector<std::uint8_t> seal_link_datagram(const PeerKey& key, std::uint8_t type, std::uint32_t number,
                                             const std::string& payload, const std::uint8_t* nonce = nullptr);

struct LinkMessage {
    std::uint8_t type = 0;
    std::uint32_t number = 0;
    std::string payload;
};
// False when the datagram does not open under `key`.
bool open_link_datagram(const PeerKey& key, const std::uint8_t* data, std::size_t length, LinkMessage& out);

// A control message as the agent takes it in.
struct DeliveredMessage {
    std::uint32_t cseq = 0;  // 0: a message without one (before the link, "end_session" line, ...)
    std::string type;
    std::string text;
    std::string path;  // "udp" or "tcp"
};

struct LinkFaults {
    double drop_incoming = 0.0;  // probability an engine datagram is lost before the agent sees it
    double drop_outgoing = 0.0;  // probability an answer is lost
    bool answering = true;       // false: the agent reads datagrams but sends nothing back
    bool answer_pings = true;    // false: pings get no pong (acknowledgements and probe answers still go)
    int answer_delay_ms = 0;
    bool reorder = false;        // each answer is held back behind the next one
    std::uint32_t seed = 1;
};

class ControlLinkPeer {
public:
    using Sender = std::function<bool(const std::vector<std::uint8_t>& datagram)>;

    ControlLinkPeer(const std::vector<std::uint8_t>& input_key, std::uint32_t epoch, const LinkLabels& labels = {});
    ~ControlLinkPeer();
    ControlLinkPeer(const ControlLinkPeer&) = delete;
    ControlLinkPeer& operator=(const ControlLinkPeer&) = delete;

    // Stops sending (the answers' thread ends); call before the socket the sender uses goes away.
    void close();

    // Where answers go (the agent's media socket towards the engine).
    void set_sender(Sender sender);
    void set_faults(const LinkFaults& faults);

    // One datagram that arrived on the agent's media socket; false when it is
    // not a direct control datagram that opens.
    bool on_datagram(const std::uint8_t* data, std::size_t length);
    // One line from the control connection (without its line feed).
    void on_control_line(const std::string& line);

    // A newest-only message to the engine (its number is the agent's counter).
    bool send_newest_only(const std::string& json);
    // Raw datagrams to the engine, for tests of what the engine refuses.
    bool send_datagram(const std::vector<std::uint8_t>& datagram);

    const PeerKey& receive_key() const { return receive_key_; }  // opens what the engine sends
    const PeerKey& send_key() const { return send_key_; }        // seals what the agent sends

    // Reliable messages in "cseq" order (each once) and messages without a number, as they came.
    std::vector<DeliveredMessage> delivered() const;
    std::vector<DeliveredMessage> delivered_of_type(const std::string& type) const;
    // Newest-only messages received as datagrams, in arrival order.
    std::vector<LinkMessage> newest_only() const;
    // Numbers the engine reported as lost on both paths.
    std::set<std::uint32_t> skipped() const;
    std::uint32_t next_expected() const;
    std::uint64_t duplicates() const;      // a number that had arrived already
    std::uint64_t refused() const;         // datagrams that did not open
    std::uint64_t datagrams_seen() const;  // datagrams that opened and were not dropped by the fault
    std::uint64_t acks_sent() const;
    std::uint64_t probes_answered() const;
    // Waits until `count` delivered messages have `type`; false after `timeout_ms`.
    bool wait_for_type(const std::string& type, std::size_t count, int timeout_ms) const;
    // Polls `condition` (which may call the readers above) until true; false after `timeout_ms`.
    bool wait_until(const std::function<bool()>& condition, int timeout_ms) const;

private:
    void accept_locked(std::uint32_t cseq, const std::string& type, const std::string& text, const std::string& path,
                       const std::vector<std::uint32_t>& cdrop);
    void answer_locked(std::uint8_t type, std::uint32_t number, const std::string& payload);
    void sender_loop();

    PeerKey send_key_{};
    PeerKey receive_key_{};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Sender sender_;
    LinkFaults faults_;
    std::mt19937 rng_{1};
    std::uint32_t next_newest_only_ = 1;

    std::uint32_t next_expected_ = 1;
    std::map<std::uint32_t, DeliveredMessage> waiting_;  // arrived ahead of a gap
    std::set<std::uint32_t> skipped_;
    std::vector<DeliveredMessage> delivered_;
    std::vector<LinkMessage> newest_only_;
    std::uint64_t duplicates_ = 0;
    std::uint64_t refused_ = 0;
    std::uint64_t seen_ = 0;
    std::uint64_t acks_sent_ = 0;
    std::uint64_t probes_answered_ = 0;

    struct Outgoing {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> datagram;
    };
    std::deque<Outgoing> outgoing_;
    std::vector<std::uint8_t> held_;  // the answer held back by the reorder fault
    bool stop_ = false;
    std::thread sender_thread_;
};

}  // namespace tw::sim
