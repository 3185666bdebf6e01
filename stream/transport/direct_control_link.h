#pragma once
// The direct control link: carries the session's control messages as "TWC1"
// datagrams over the media path once the agent answers there, and falls back
// to the control connection (the relay path) when the media path stops
// answering.
//
// "ping", "pong" and "stats" are newest-only (only the latest copy matters);
// every other message is reliable-class: it gets a "cseq" number on whichever
// path it takes, the agent acknowledges it on the datagram path, and what is
// not acknowledged is sent again with an adaptive timeout and moved to the
// control connection, in ascending number order, when the path fails. Numbers
// that neither path could deliver are reported in "cdrop" (or in a "ctl_skip").
//
// Threads: send_message from any thread, on_datagram on the network threads,
// the timers on the link's own thread. Everything shares one mutex; no
// callback runs while it is held. Time is the engine clock (now_us), so tests
// drive the timers with a manual clock and turn() instead of the thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "transport/direct_control_datagram.h"

namespace tw::ctl {

struct ControlLinkCallbacks {
    // The media socket's send to the agent; false when the direct path is not confirmed.
    std::function<bool(const std::uint8_t* data, std::size_t length)> send_datagram;
    // Whether the media path recently answered.
    std::function<bool()> path_alive;
    // The media path's round trip in ms, 0 until measured.
    std::function<float()> media_rtt;
    // One message onto the control connection; false when it is gone.
    std::function<bool(const std::string& json)> relay_send;
    // A newest-only message from the agent.
    std::function<void(const std::string& json)> deliver;
    // A log line (warn or info).
    std::function<void(bool warn, const std::string& line)> log;
};

struct ControlLinkConfig {
    std::int64_t rto_initial_us = 150000;  // round-trip base before any sample
    std::int64_t rto_min_us = 40000;
    std::int64_t rto_max_us = 1000000;
    double rto_factor = 1.5;
    std::uint32_t max_sends = 3;          // datagram sends of one reliable message
    std::uint32_t max_in_flight = 16;     // unacknowledged reliable messages on the datagram path
    std::int64_t unanswered_limit_us = 1500000;
    std::int64_t probe_interval_us = 1000000;
};

enum class LinkState : std::uint8_t { off = 0, probing = 1, up = 2 };

const char* link_state_name(std::uint8_t state);

struct ControlLinkStats {
    std::uint8_t state = 0;
    std::uint64_t sent_reliable = 0;    // reliable messages sent as datagrams
    std::uint64_t sent_unreliable = 0;  // newest-only messages sent as datagrams
    std::uint64_t sent_relay = 0;       // reliable-class messages that took the relay path when sent
    std::uint64_t resent = 0;           // retransmissions
    std::uint64_t fell_back = 0;        // pending messages moved to the relay path
    std::uint64_t acked = 0;            // acknowledgements taken
    std::int64_t srtt_us = 0;
    std::uint64_t delivered = 0;        // newest-only messages from the agent handed on
    // Datagrams that failed the opening checks, and opened ones that changed
    // nothing (late or repeated answers, stale numbers, our own types).
    std::uint64_t refused = 0;
    std::uint64_t ignored = 0;
};

class DirectControlLink {
public:
    static constexpr std::size_t kMaxDropped = 32;
    static constexpr std::int64_t kMaxWaitUs = 50000;
    static constexpr std::int64_t kMinWaitUs = 1000;
    static constexpr std::int64_t kSkipAfterRefusalUs = 20000;
    static constexpr std::int64_t kSkipIntervalUs = 250000;
    // Added to a message's length for "cseq" and for each "cdrop" number when
    // judging whether it fits a datagram.
    static constexpr std::size_t kCseqAllowance = 20;
    static constexpr std::size_t kDropAllowance = 12;

    DirectControlLink(const LinkKey& send_key, const LinkKey& receive_key, ControlLinkCallbacks callbacks,
                      ControlLinkConfig config = {});
    ~DirectControlLink();
    DirectControlLink(const DirectControlLink&) = delete;
    DirectControlLink& operator=(const DirectControlLink&) = delete;

    // Any thread: true when the message went out or was queued on one of the paths.
    bool send_message(const std::string& json);
    // Network threads: false when the datagram fails the opening checks (the
    // media socket then treats it as media), true otherwise.
    bool on_datagram(const std::uint8_t* data, std::size_t length);

    // Starts the link thread (once; not after stop).
    void start();
    // The link thread's body.
    void run();
    // One pass of the thread's loop: timers, fall back, probes, "ctl_skip".
    // Returns the engine-clock time of the next pass.
    std::uint64_t turn();
    // Stops the thread and joins it (unless called on it). The link then sends
    // everything on the relay path.
    void stop();

    ControlLinkStats stats() const;

    bool seal_and_send(std::uint8_t type, std::uint32_t number, const std::string& payload);

    // The retransmission timeout for the current round trip.
    std::int64_t retransmission_timeout_us() const;

private:
    struct Pending {
        std::uint32_t number = 0;
        std::uint64_t first_send_us = 0;
        std::uint64_t last_send_us = 0;
        std::uint32_t sends = 0;
    };
    struct Retransmit {
        std::uint32_t number;
        std::string text;
    };

    bool send_newest_only(const std::string& json, bool is_ping);
    bool send_reliable(nlohmann::json message, std::size_t text_length, const std::string& type);
    bool relay_reliable(std::uint32_t number, const std::string& text);
    void note_dropped_locked(std::uint32_t number);
    // Moves every pending message to the fall-back list (ascending), with its text.
    void fall_back_locked(std::vector<Retransmit>& out);
    std::int64_t timeout_locked() const;
    void log_change(std::uint8_t from, const ControlLinkStats& now) const;
    ControlLinkStats stats_locked() const;

    LinkKey send_key_;
    LinkKey receive_key_;
    const ControlLinkCallbacks callbacks_;
    const ControlLinkConfig config_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool wake_requested_ = false;

    std::uint8_t state_ = static_cast<std::uint8_t>(LinkState::off);
    std::uint32_t next_reliable_ = 1;
    std::uint32_t last_probe_sent_ = 0;
    std::uint32_t last_probe_answered_ = 0;
    std::deque<Pending> pending_;
    std::int64_t srtt_us_ = 0;
    bool rtt_seeded_ = false;
    std::uint64_t next_probe_us_ = 0;
    std::uint64_t unanswered_since_us_ = 0;
    std::map<std::uint32_t, std::string> retained_;
    std::deque<std::uint32_t> dropped_;
    std::uint64_t last_refusal_us_ = 0;
    std::uint64_t last_skip_us_ = 0;
    std::uint32_t next_newest_only_ = 1;
    std::uint32_t last_newest_only_ = 0;
    bool stop_ = false;

    std::uint64_t sent_reliable_ = 0;
    std::uint64_t sent_relay_ = 0;
    std::uint64_t sent_unreliable_ = 0;
    std::uint64_t resent_ = 0;
    std::uint64_t fell_back_ = 0;
    std::uint64_t acked_ = 0;
    std::uint64_t delivered_ = 0;
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> ignored_{0};

    std::mutex thread_mutex_;  // guards thread_ (start against stop)
    std::thread thread_;
};

}  // namespace tw::ctl
