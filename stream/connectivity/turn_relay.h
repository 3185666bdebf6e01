#pragma once
// The per-session TURN worker: a thread that fetches the session's TURN
// configuration from the service, allocates a relayed address, publishes it
// for the agent, follows the agent's candidates, keeps the allocation,
// permissions and channel alive, hands relayed media to the session's sink,
// relays the session's queued input and times the relay with probes. Every
// failure leaves the session on the direct path; the worker never ends it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectivity/candidate_feed.h"
#include "connectivity/turn_client.h"
#include "connectivity/turn_http.h"

namespace tw {

// Where relayed input goes.
struct InputTarget {
    std::string host;
    std::uint16_t port = 0;
    bool relayed = false;  // an address of the relay server itself, reached through a bound channel
    bool set() const { return !host.empty() && port != 0; }
};

InputTarget choose_input_target(const std::string& peer_host, std::uint16_t peer_port, const std::string& relayed_ip,
                                const std::string& fallback_host, std::uint16_t input_port);
// host ":" port, or "-" when either is missing.
std::string endpoint_text(const std::string& host, std::uint16_t port);

class TurnRelay {
public:
    struct Options {
        std::string backend_host;
        std::string account_token;
        std::string session_id;
        std::string agent_address;
        std::uint16_t agent_port = 0;
        std::uint16_t agent_input_port = 0;
        std::vector<std::uint8_t> probe_token;
        std::int32_t timeout_ms = 400;
        std::int32_t retries = 1;
    };

    struct Snapshot {
        bool active = false;
        bool failed = false;
        std::string relayed_address;
        std::string peer;
        std::uint64_t media_datagrams = 0;
        std::uint64_t media_bytes = 0;
        std::uint64_t input_datagrams = 0;
        std::uint64_t refreshes = 0;
        std::uint32_t lifetime_sec = 0;
        bool media_seen = false;
        float rtt_ms = 0;
        std::string label;
    };

    // The media sink answers whether the datagram opened (authenticated as the
    // agent's); only an opened datagram may teach the worker where the agent is.
    using MediaSink = std::function<bool(const std::uint8_t*, std::size_t)>;

    struct State {
        Options options;
        std::mutex sink_mutex;
        MediaSink media_sink;     // guarded by sink_mutex
        bool sink_enabled = true; // guarded by sink_mutex
        TurnClient client;
        CandidateSlot agent_feed; // the agent's peer hint, offered by the session
        std::mutex outbound_mutex;
        std::deque<std::vector<std::uint8_t>> outbound;  // at most kOutboundLimit
        std::atomic<std::uint64_t> last_relayed_media_us{0};
        std::atomic<bool> active{false};
        std::atomic<bool> failed{false};
        std::atomic<bool> peer_learned{false};
        std::mutex snapshot_mutex;
        Snapshot published;       // fields from relayed_address on; guarded by snapshot_mutex
        std::atomic<bool> stop_requested{false};
        std::mutex done_mutex;
        std::condition_variable done_cv;
        bool done = false;        // guarded by done_mutex
        std::atomic<std::uint64_t> unopened_datagrams{0};  // relayed datagrams the sink did not open
        std::shared_ptr<TurnHttp> service;  // set by the constructor, read by the worker
    };

    static constexpr std::size_t kOutboundLimit = 256;

    // The worker asks `service` for the session's TURN configuration and
    // publishes the relayed candidate through it (the session passes the
    // service's API, SaasTurnHttp).
    explicit TurnRelay(std::shared_ptr<TurnHttp> service);
    ~TurnRelay();
    TurnRelay(const TurnRelay&) = delete;
    TurnRelay& operator=(const TurnRelay&) = delete;

    // The state, for the starter to install its sink and for the session's input and candidates.
    const std::shared_ptr<State>& state() const { return state_; }

    // Copies the options (time-out and retries as given), clears the stop flag,
    // counts the worker in live_session_workers and starts its thread. False
    // (and nothing counted) when the thread cannot start.
    bool start(const Options& options);
    // Stops the worker; waits up to 250 ms for it, else detaches it. Safe to call again.
    void stop();
    bool running() const { return thread_.joinable(); }

    bool media_via_relay(std::uint64_t last_direct_media_us) const;
    Snapshot snapshot() const;
    // Appends a copy of an input datagram for the worker (dropped when the queue is full).
    void queue_outbound(const std::uint8_t* data, std::size_t length);

    // The rules behind the worker, as plain functions.
    static bool media_via_relay_at(bool active, bool peer_learned, std::uint64_t last_relayed_us,
                                   std::uint64_t last_direct_us, std::uint64_t now_us);
    static std::uint64_t refresh_interval_ms(std::uint32_t granted_lifetime_sec);
    static std::vector<std::uint8_t> relay_probe(const std::vector<std::uint8_t>& probe_token);

    static void worker_main(State& state);

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace tw
