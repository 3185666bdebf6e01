/*
 * Runs one session's TURN worker from start to stop. The thread gets a heap-held handle that
 * shares ownership of State; it fetches the configuration, allocates, publishes the relayed
 * address, then loops over candidates, probes, queued input, refreshes and one receive per turn.
 * Owner and worker meet only in State, through its mutexes and atomics, while the fields of Worker
 * belong to the thread alone. Because State is shared, stop() can detach a worker held up in a
 * backend call without taking away what it still uses.
 */
#include "connectivity/turn_relay.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "common/log_text.h"
#include "common/session_workers.h"
#include "platform/clock/clock.h"
#include "transport/probe_rtt_tracker.h"

namespace tw {
namespace {

// Worker lines carry outside text (service and relay errors): escaped, none of
// it can start a line of its own.
template <typename... Args>
void wlog(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
    // The finished text is passed as an argument to "{}", so braces inside an outside error text
    // are not read as a format.
    spdlog::log(level, "{}", escape_log_text(fmt::format(format, std::forward<Args>(args)...)));
}

// The worker's texts and the client's already begin with "TURN: ": the line
// carries the prefix once.
std::string_view without_prefix(const std::string& error) {
    // The returned view points into error, so it is valid only while that string lives unchanged;
    // the callers use it within one log call.
    std::string_view text(error);
    constexpr std::string_view prefix = "TURN: ";
    if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
    return text;
}

// Refresh and probe times use the monotonic clock, so a change of the wall clock cannot hurry or
// delay them.
std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The worker thread's own hold on the state; it owes one decrement of the worker count.
struct TurnWorkerHandle {
    std::shared_ptr<TurnRelay::State> state;
    bool counted = false;
    // Serves both ways the handle can end: the thread deletes it when the worker is finished, and
    // start() deletes it when no thread could be created.
    ~TurnWorkerHandle() {
        if (counted) live_session_workers.fetch_sub(1, std::memory_order_acq_rel);
    }
};

// Owns holder. done is set under its mutex so that stop() cannot miss the wake-up between testing
// it and going to sleep. The delete must come last: after a detach this handle may be the last
// owner of the State that holds the mutex and the condition variable.
void thread_entry(TurnWorkerHandle* holder) {
    TurnRelay::worker_main(*holder->state);
    {
        std::lock_guard lock(holder->state->done_mutex);
        holder->state->done = true;
    }
    holder->state->done_cv.notify_all();
    delete holder;
}

// Changes only the peer shown in snapshots; where input goes is decided by Worker::target.
void set_peer(TurnRelay::State& s, const std::string& host, std::uint16_t port) {
    std::lock_guard lock(s.snapshot_mutex);
    s.published.peer = endpoint_text(host, port);
}

// What the worker keeps to itself while it runs.
struct Worker {
    explicit Worker(TurnRelay::State& state) : s(state) {}
    TurnRelay::State& s;
    std::string agent_address;
    std::uint16_t agent_port = 0;
    // Unset until a candidate or opened media provides one.
    InputTarget target;
    std::vector<std::uint8_t> probe;
    ProbeRttTracker tracker;
    // Slows the probes from one per 500 ms to one per 1000 ms once media has arrived.
    bool first_media = false;

    void use_agent_candidate(const std::string& address, std::uint16_t port) {
        std::string error;
        if (!s.client.create_permission(address, error)) {
            wlog(spdlog::level::warn, "TURN: permission for {} failed: {}", address, error);
            return;
        }
        const InputTarget t = choose_input_target(address, port, s.client.relayed_ip(), s.options.agent_address,
                                                  s.options.agent_input_port);
        if (!t.set()) return;
        target = t;
        s.peer_learned.store(true);
        if (t.relayed && !s.client.bind_channel(t.host, t.port, error)) {
            wlog(spdlog::level::debug, "TURN: channel bind for {} failed: {}", address, error);
        }
        wlog(spdlog::level::info, "TURN: peer {} ({}) \u2014 input via {}", endpoint_text(address, port),
             t.relayed ? "relayed" : "direct", endpoint_text(t.host, t.port));
    }

    // One relayed datagram of 22 bytes or more. False: the stop path left the loop.
    bool on_media(const std::vector<std::uint8_t>& data, const std::string& ip, std::uint16_t port) {
        bool opened = false;
        {
            // The sink runs with sink_mutex held, and stop() clears sink_enabled under the same
            // mutex. Once stop() is past that step no sink call is running and none will follow,
            // even from a detached worker. For the same reason a sink must not call stop() itself.
            // Without a sink, opened stays false and the datagram counts as unopened.
            std::lock_guard lock(s.sink_mutex);
            if (!s.sink_enabled) return false;
            if (s.media_sink) opened = s.media_sink(data.data(), data.size());
        }
        // Only a datagram that opened under the session's keys came from the
        // agent: anything else (another allocation on the same relay server,
        // say) must not move the peer, the input or the relayed-media time.
        if (!opened) {
            s.unopened_datagrams.fetch_add(1);
            return true;
        }
        std::string error;
        // Only a new IP moves the peer; another source port on the same IP leaves agent_port as it
        // is.
        if (!ip.empty() && ip != agent_address) {
            wlog(spdlog::level::info, "TURN: peer is {} (candidate said {})", endpoint_text(ip, port),
                 endpoint_text(agent_address, agent_port));
            // Stored before the request and kept if it fails, so the periodic permission refresh
            // tries again for the new peer.
            agent_address = ip;
            agent_port = port;
            if (!s.client.create_permission(ip, error)) {
                wlog(spdlog::level::warn,
                     "TURN: permission for learned peer {} failed: {} \u2014 inbound media will be dropped", ip, error);
            }
            set_peer(s, ip, port);
        }
        if (!ip.empty() && port != 0) {
            InputTarget next;
            const std::string& relayed_ip = s.client.relayed_ip();
            if (!relayed_ip.empty() && ip == relayed_ip) {
                if (!(target.set() && target.host == relayed_ip)) next = InputTarget{ip, port, true};
            } else if (!target.set()) {
                // ip is not empty here, so the empty fallback is not consulted; an
                // agent_input_port of 0 gives no target and nothing changes.
                next = choose_input_target(ip, port, relayed_ip, "", s.options.agent_input_port);
            }
            if (next.set()) {
                if (next.relayed && !s.client.bind_channel(next.host, next.port, error)) {
                    wlog(spdlog::level::debug, "TURN: channel bind for learned peer {} failed: {}",
                         endpoint_text(next.host, next.port), error);
                }
                target = next;
                s.peer_learned.store(true);
                wlog(spdlog::level::info, "TURN: input retargeted at the learned {} peer {}",
                     next.relayed ? "relayed" : "direct", endpoint_text(next.host, next.port));
            }
        }
        // media_via_relay() needs this time to be at most one second old, so opened media must
        // keep renewing it.
        s.last_relayed_media_us.store(now_us());
        {
            std::lock_guard lock(s.snapshot_mutex);
            ++s.published.media_datagrams;
            s.published.media_bytes += data.size();
            if (!s.published.media_seen) {
                s.published.media_seen = true;
                wlog(spdlog::level::info, "TURN: first relayed media from {} ({} bytes)", endpoint_text(ip, port),
                     data.size());
            }
        }
        first_media = true;
        return true;
    }

    // Until active is set, a step that fails raises failed and ends the worker. A stop noticed
    // between two steps ends it without failed, but a stop that makes the fetch or allocate()
    // return an error is reported as that step's failure.
    void run() {
        const std::string& backend = s.options.backend_host;
        if (backend.empty() || !s.service) {
            s.failed.store(true);
            wlog(spdlog::level::warn, "TURN: no HTTP channel for {} \u2014 direct path only", backend);
            return;
        }
        const std::shared_ptr<TurnHttp> http = s.service;

        TurnClient::Config config;
        // start() takes these values as given, so the limits are applied here: a timeout_ms of 10
        // becomes 50, and 9 retries become 6.
        config.timeout_ms = std::clamp(s.options.timeout_ms, 50, 30000);
        config.retries = std::clamp(s.options.retries, 0, 6);
        std::string error;
        if (s.stop_requested.load()) return;
        if (!http->fetch_ice_config(s.options.account_token, s.options.session_id, config, error)) {
            s.failed.store(true);
            wlog(spdlog::level::warn, "TURN: {} \u2014 direct path only", without_prefix(error));
            return;
        }
        if (!config.label.empty()) {
            std::lock_guard lock(s.snapshot_mutex);
            s.published.label = config.label;
        }
        if (s.stop_requested.load()) return;
        if (!s.client.allocate(config, error)) {
            s.failed.store(true);
            wlog(spdlog::level::warn, "TURN: allocation failed ({}) \u2014 direct path only", error);
            return;
        }
        // From here on there is an allocation to give up, so each way out closes the client first.
        if (s.stop_requested.load()) {
            s.client.close();
            return;
        }
        agent_address = s.options.agent_address;
        agent_port = s.options.agent_port;
        // Done before the address is published, so that the permission for a known agent has been
        // asked for by the time the agent learns where to send.
        if (!agent_address.empty() && agent_port != 0) {
            use_agent_candidate(agent_address, agent_port);
        } else {
            wlog(spdlog::level::info, "TURN: no agent candidate yet \u2014 waiting for one");
        }
        if (s.stop_requested.load()) {
            s.client.close();
            return;
        }
        bool delivered = false;
        if (!http->publish_relayed_candidate(s.options.account_token, s.options.session_id, s.client.relayed_ip(),
                                             s.client.relayed_port(), delivered, error)) {
            // A publish that ends in an error after a stop was requested is not counted as a
            // failure of the relay.
            if (s.stop_requested.load()) {
                s.client.close();
                return;
            }
            s.failed.store(true);
            wlog(spdlog::level::warn, "TURN: {} \u2014 direct path only", without_prefix(error));
            s.client.close();
            return;
        }
        if (s.stop_requested.load()) {
            s.client.close();
            return;
        }
        wlog(spdlog::level::info, "TURN: allocation ready at {} (lifetime {}s, peer {})", s.client.relayed_address(),
             s.client.granted_lifetime_sec(), endpoint_text(agent_address, agent_port));
        {
            std::lock_guard lock(s.snapshot_mutex);
            s.published.relayed_address = s.client.relayed_address();
            s.published.lifetime_sec = s.client.granted_lifetime_sec();
            s.published.peer = endpoint_text(agent_address, agent_port);
        }
        // Until this is set media_via_relay() answers false, whatever has been received.
        s.active.store(true);

        probe = TurnRelay::relay_probe(s.options.probe_token);
        // Four bytes is the length relay_probe() gives for a token of fewer than 8 bytes.
        if (probe.size() == 4) {
            wlog(spdlog::level::warn,
                 "TURN: no session key for the relay probe \u2014 sending the magic-only form (only a tokenless agent "
                 "accepts it)");
        }
        const std::uint64_t start = steady_ms();
        // A granted lifetime of 600 s puts the first refresh 300 s from here.
        std::uint64_t next_refresh = start + TurnRelay::refresh_interval_ms(s.client.granted_lifetime_sec());
        std::uint64_t next_permission = start + 120000;
        std::uint64_t next_probe = start;
        // Starts at 0, the generation a slot has after set(), so a candidate placed that way is
        // not taken as news, while one offered before the loop began is.
        std::uint64_t feed_generation = 0;

        // The timed work and the queued input come before the single receive of each turn, so a
        // steady flow of media cannot hold them back. How soon due work is noticed depends on how
        // long receive() waits.
        while (!s.stop_requested.load()) {
            const std::uint64_t now = steady_ms();
            // Agent feed.
            std::string address;
            std::uint16_t port = 0;
            const std::uint64_t generation = s.agent_feed.snapshot(address, port);
            if (generation != feed_generation) {
                feed_generation = generation;
                // The comparison is with the address in use, which opened media may have moved
                // since the last candidate. An incomplete or unchanged candidate uses up its
                // generation and does nothing more.
                if (!address.empty() && port != 0 && (address != agent_address || port != agent_port)) {
                    const std::string& relayed_ip = s.client.relayed_ip();
                    wlog(spdlog::level::info, "TURN: agent published {} {}",
                         !relayed_ip.empty() && address == relayed_ip ? "its allocation at" : "a candidate",
                         endpoint_text(address, port));
                    agent_address = address;
                    agent_port = port;
                    use_agent_candidate(address, port);
                    set_peer(s, address, port);
                }
            }
            // Probe the agent's own allocation.
            const std::string& relayed_ip = s.client.relayed_ip();
            // Probes go out only while the agent's address is on the relay server's own IP; a
            // directly reachable agent is not probed.
            if (agent_port != 0 && now >= next_probe && !relayed_ip.empty() && agent_address == relayed_ip) {
                next_probe = now + (first_media ? 1000 : 500);
                tracker.on_probe_sent(static_cast<std::int64_t>(now_us()));
                if (!s.client.send(agent_address, agent_port, probe.data(), probe.size())) {
                    wlog(spdlog::level::debug, "TURN: relay probe to {} failed", endpoint_text(agent_address, agent_port));
                }
            }
            // Outbound input.
            std::deque<std::vector<std::uint8_t>> out;
            {
                // The swap takes the whole queue at once, so queue_outbound() waits for the swap
                // at most and not for the sends.
                std::lock_guard lock(s.outbound_mutex);
                out.swap(s.outbound);
            }
            for (const auto& datagram : out) {
                // Without a target the batch is dropped, not put back.
                if (!target.set()) break;
                if (s.client.send(target.host, target.port, datagram.data(), datagram.size())) {
                    std::lock_guard lock(s.snapshot_mutex);
                    ++s.published.input_datagrams;
                }
            }
            // Refresh.
            if (now >= next_refresh) {
                if (s.client.refresh(error)) {
                    next_refresh = now + TurnRelay::refresh_interval_ms(s.client.granted_lifetime_sec());
                    std::lock_guard lock(s.snapshot_mutex);
                    ++s.published.refreshes;
                    s.published.lifetime_sec = s.client.granted_lifetime_sec();
                    wlog(spdlog::level::debug, "TURN: allocation refreshed (lifetime {}s)", s.client.granted_lifetime_sec());
                } else {
                    // The next try comes after 5 s rather than half a lifetime. With 600 s granted
                    // and the first try at 300 s, that leaves room for up to about 60 more before
                    // the allocation expires.
                    next_refresh = now + 5000;
                    wlog(spdlog::level::warn,
                         "TURN: refresh failed ({}) \u2014 relayed media stops when the allocation expires", error);
                }
            }
            // Permission refresh.
            if (now >= next_permission) {
                // Moved on before the request, so a failed one also waits 120 s for its next turn.
                next_permission = now + 120000;
                if (!agent_address.empty() && !s.client.create_permission(agent_address, error)) {
                    wlog(spdlog::level::debug, "TURN: permission refresh for {} failed: {}", agent_address, error);
                }
            }
            // Receive.
            std::string ip;
            std::uint16_t from_port = 0;
            const std::vector<std::uint8_t> data = s.client.receive(ip, from_port);
            if (data.empty()) continue;
            // An echo is the probe's own bytes coming back. It has to be matched before the length
            // test, which would drop its 4 or 12 bytes as too short for media.
            if (data == probe) {
                if (tracker.on_echo(static_cast<std::int64_t>(now_us()), nullptr) == ProbeRttTracker::kSample) {
                    std::lock_guard lock(s.snapshot_mutex);
                    s.published.rtt_ms = tracker.smoothed;
                }
                continue;
            }
            if (data.size() < 22) continue;
            // False means that stop() has switched the sink off, so the loop ends without waiting
            // for the stop flag to be read.
            if (!on_media(data, ip, from_port)) break;
        }

        TurnRelay::Snapshot final_counts;
        {
            std::lock_guard lock(s.snapshot_mutex);
            final_counts = s.published;
        }
        // Cleared before the client closes, so that media_via_relay() stops answering true before
        // the allocation is given up.
        s.active.store(false);
        s.peer_learned.store(false);
        s.last_relayed_media_us.store(0);
        s.client.close();
        wlog(spdlog::level::info, "TURN: relay worker stopped (media={} input={} refreshes={})",
             final_counts.media_datagrams, final_counts.input_datagrams, final_counts.refreshes);
    }
};

}  // namespace

InputTarget choose_input_target(const std::string& peer_host, std::uint16_t peer_port, const std::string& relayed_ip,
                                const std::string& fallback_host, std::uint16_t input_port) {
    if (peer_port != 0 && !peer_host.empty() && !relayed_ip.empty() && peer_host == relayed_ip) {
        return InputTarget{peer_host, peer_port, true};
    }
    if (input_port != 0) {
        if (!peer_host.empty()) return InputTarget{peer_host, input_port, false};
        if (!fallback_host.empty()) return InputTarget{fallback_host, input_port, false};
    }
    return {};
}

std::string endpoint_text(const std::string& host, std::uint16_t port) {
    if (host.empty() || port == 0) return "-";
    return host + ":" + std::to_string(port);
}

TurnRelay::TurnRelay(std::shared_ptr<TurnHttp> service) : state_(std::make_shared<State>()) {
    state_->service = std::move(service);
}

// stop() leaves the thread joined or detached; destroying a std::thread that is still joinable
// would end the program.
TurnRelay::~TurnRelay() { stop(); }

bool TurnRelay::start(const Options& options) {
    // The thread stays joinable until stop(), even when the worker has already given up, and until
    // then a second call ignores its options.
    if (thread_.joinable()) return true;
    state_->options = options;
    state_->stop_requested.store(false);
    // Counted before the thread exists, so a worker that ends at once cannot lower the count
    // first.
    live_session_workers.fetch_add(1, std::memory_order_acq_rel);
    auto* holder = new TurnWorkerHandle{state_, true};
    try {
        thread_ = std::thread(thread_entry, holder);
    } catch (...) {
        delete holder;  // lowers the count again
        return false;
    }
    return true;
}

void TurnRelay::stop() {
    if (!thread_.joinable()) return;
    // Both flags go up before the wait: the worker reads the first between its steps and on each
    // turn of the loop, and the client has its own for the waits inside TURN exchanges.
    state_->stop_requested.store(true);
    state_->client.stop_requested.store(true);
    {
        std::lock_guard lock(state_->sink_mutex);
        state_->sink_enabled = false;
    }
    bool done = false;
    {
        std::unique_lock lock(state_->done_mutex);
        done = state_->done_cv.wait_for(lock, std::chrono::milliseconds(250), [this] { return state_->done; });
    }
    if (done) {
        // After done the thread only has to notify and delete its handle, so this join is short,
        // and once it returns the worker count is already lower.
        thread_.join();
    } else {
        spdlog::info("TURN: worker busy in a backend call - detached (it stops when the call returns)");
        thread_.detach();
    }
    std::lock_guard lock(state_->outbound_mutex);
    state_->outbound.clear();
}

bool TurnRelay::media_via_relay_at(bool active, bool peer_learned, std::uint64_t last_relayed_us,
                                   std::uint64_t last_direct_us, std::uint64_t now) {
    if (!active || !peer_learned || last_relayed_us == 0) return false;
    if (now < last_relayed_us || now - last_relayed_us > 1000000) return false;
    const bool direct_recent = last_direct_us != 0 && now >= last_direct_us && now - last_direct_us <= 2000000;
    return !direct_recent;
}

bool TurnRelay::media_via_relay(std::uint64_t last_direct_media_us) const {
    return media_via_relay_at(state_->active.load(), state_->peer_learned.load(), state_->last_relayed_media_us.load(),
                              last_direct_media_us, now_us());
}

// Half the lifetime in whole seconds, but at least 30 s, so a tiny or zero lifetime cannot cause a
// refresh on every turn: 600 gives 300000 ms, while 61 and 0 both give 30000 ms.
std::uint64_t TurnRelay::refresh_interval_ms(std::uint32_t granted_lifetime_sec) {
    return std::max<std::uint64_t>(granted_lifetime_sec / 2, 30) * 1000;
}

// Appends the first 8 bytes of the token to the 4-byte mark, or none at all if there are fewer: 7
// bytes give a probe of 4, and 9 bytes give one of 12.
std::vector<std::uint8_t> TurnRelay::relay_probe(const std::vector<std::uint8_t>& probe_token) {
    const std::size_t token = probe_token.size() >= 8 ? 8 : 0;
    std::vector<std::uint8_t> probe(4 + token);
    probe[0] = 'T';
    probe[1] = 'W';
    probe[2] = 'P';
    probe[3] = '1';
    for (std::size_t i = 0; i < token; ++i) probe[4 + i] = probe_token[i];
    return probe;
}

TurnRelay::Snapshot TurnRelay::snapshot() const {
    if (!state_) return {};
    Snapshot out;
    {
        std::lock_guard lock(state_->snapshot_mutex);
        out = state_->published;
    }
    // The worker keeps these two in atomics and does not set them in published, so they are filled
    // in here.
    out.active = state_->active.load();
    out.failed = state_->failed.load();
    return out;
}

// With 256 datagrams waiting it is the newest that is lost. The worker need not be up yet: what is
// queued earlier waits for the first turn of its loop.
void TurnRelay::queue_outbound(const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(state_->outbound_mutex);
    if (state_->outbound.size() < kOutboundLimit) state_->outbound.emplace_back(data, data + length);
}

void TurnRelay::worker_main(State& state) {
    Worker worker(state);
    worker.run();
}

}  // namespace tw
