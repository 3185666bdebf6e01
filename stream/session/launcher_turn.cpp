// The session's TURN fallback and candidate feed.
#include "session/launcher_turn.h"

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <thread>

#include "common/log_text.h"
#include "common/session_workers.h"
#include "connectivity/saas_api.h"
#include "platform/clock/clock.h"
#include "session/launcher.h"
#include "session/launcher_audio.h"
#include "session/launcher_input.h"
#include "session/launcher_video.h"
#include "transport/input_sender.h"
#include "transport/media_header.h"
#include "transport/nat_profile.h"

namespace tw {
namespace {

// Gives a session a second way in when the direct path fails: a short wait for the agent's direct
// candidate, a TURN worker for the relay, and a detached reader that polls the backend for late
// candidates. install_turn_fallback hangs these on the Launcher's stages. The reader writes to a
// shared CandidateFeed and apply_late_candidates takes changes from it by generation number, so
// the two threads meet in the feed alone. Relayed datagrams are checked against the session keys
// before they join the normal video and audio paths. Without a backend host, account token and
// session id, the wait, the relay and the reader are all skipped.
bool has_backend_context(const ConnectionParams& p) {
    return !p.backend_host.empty() && !p.account_token.empty() && !p.session_id.empty();
}

// A time of 0 means no direct datagram has come yet, and a time later than now counts as not
// recent, which keeps the unsigned subtraction from wrapping. The limit of two seconds is
// inclusive: with the last datagram at 5000000, 7000000 is still recent and 7000001 is not.
bool direct_media_recent(std::uint64_t last_direct_us, std::uint64_t now) {
    return last_direct_us != 0 && now >= last_direct_us && now - last_direct_us <= 2000000;
}

// What the late-candidate reader's thread holds; it owes one decrement of the worker count.
struct CandidateReaderArgs {
    std::shared_ptr<CandidateFeed> feed;
    // Set once the worker count has been raised, so that a bundle dropped before that lowers
    // nothing.
    bool counted = false;
    std::string backend_host;
    std::string account_token;
    std::string session_id;
    bool tls = true;
    int first_wait_ms = 500;
    int wait_ms = 1000;
    ~CandidateReaderArgs() {
        if (counted) live_session_workers.fetch_sub(1, std::memory_order_acq_rel);
    }
};

// Runs detached and works from its own copies and the shared feed, with no pointer to the
// Launcher. It asks at most ten times, and a stop request is looked at before the wait, after it
// and after the backend call.
void candidate_reader_main(std::unique_ptr<CandidateReaderArgs> args) {
    CandidateFeed& feed = *args->feed;
    int answers = 0;
    const NatProfile neutral{};
    for (int cycle = 0; cycle < 10; ++cycle) {
        {
            std::unique_lock lock(feed.mutex);
            if (feed.stop.load()) return;
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(cycle == 0 ? args->first_wait_ms : args->wait_ms);
            // The predicate filters spurious wake-ups; a stop ends the wait before its deadline.
            feed.wake.wait_until(lock, deadline, [&feed] { return feed.stop.load(); });
            if (feed.stop.load()) return;
        }
        const CandidateList list =
            SaasApi::get_ice_candidates(args->backend_host, args->account_token, args->session_id, args->tls, 700);
        // The request runs without the feed's mutex and can take a while; an answer that arrives
        // after the stop is thrown away.
        if (feed.stop.load()) return;
        if (!list.found && list.relay_ip.empty()) continue;
        ++answers;
        const bool relay_listed = !list.relay_ip.empty() && list.relay_port >= 1 && list.relay_port <= 65535;
        // The relay worker's peer is preferably the agent's relayed address; the direct one stands
        // in when no usable relay is listed. With relay port 0 and direct port 50000, the direct
        // endpoint is offered. Ports are range-checked before the cast, because 65536 would become
        // 0 in 16 bits.
        if (relay_listed) {
            feed.relay_peer.offer(list.relay_ip, static_cast<std::uint16_t>(list.relay_port), neutral);
        } else if (list.found && list.direct_port >= 1 && list.direct_port <= 65535) {
            feed.relay_peer.offer(list.direct_ip, static_cast<std::uint16_t>(list.direct_port), neutral);
        }
        // The direct feed takes typed candidates alone, since apply_late_candidates may move the
        // video, audio and input targets to what it finds there. An untyped one can still serve as
        // the relay's peer above.
        if (list.found && list.typed && list.direct_port >= 1 && list.direct_port <= 65535) {
            feed.direct.offer(list.direct_ip, static_cast<std::uint16_t>(list.direct_port), list.nat);
        }
    }
    spdlog::debug("Launcher: late-candidate reader done ({} answer(s))", answers);
}

}  // namespace

void Launcher::install_turn_fallback() { install_turn_fallback(TurnFallbackSettings{}); }

void Launcher::install_turn_fallback(const TurnFallbackSettings& settings) {
    // A repeated install keeps the existing state and replaces the settings. The hooks below use
    // turn_ without a null check, which holds because it is created here first.
    if (!turn_) turn_ = std::make_shared<LauncherTurn>();
    turn_->settings = settings;
    stages.await_agent_candidate = [this] { await_agent_candidate(); };
    stages.start_turn_relay = [this] { return start_turn_relay(params_); };
    stages.start_candidate_reader = [this] { start_candidate_reader(params_); };
    stages.stop_candidate_feed = [this] {
        // The local copy keeps the feed alive through both calls. The reader is detached, so this
        // asks it to stop and does not wait for it.
        if (const std::shared_ptr<CandidateFeed> feed = turn_->feed) {
            feed->stop.store(true);
            feed->wake.notify_all();
        }
    };
    stages.stop_turn_relay = [this] {
        if (turn_->relay) turn_->relay->stop();
    };
    stages.apply_late_candidates = [this] { apply_late_candidates(); };
    // Returns false and leaves f untouched while there is no relay. The time of the last direct
    // video datagram goes into media_via_relay, with 0 standing for none.
    stages.relay_figures = [this](RelayFigures& f) {
        TurnRelay* relay = turn_->relay.get();
        if (relay == nullptr) return false;
        const TurnRelay::Snapshot s = relay->snapshot();
        f.active = s.active;
        f.failed = s.failed;
        f.relay = s.relayed_address;
        f.peer = s.peer;
        f.label = s.label;
        f.rtt_ms = s.rtt_ms;
        f.media_packets = s.media_datagrams;
        f.video_datagrams = turn_->relayed_video_datagrams.load(std::memory_order_relaxed);
        f.media_bytes = s.media_bytes;
        f.input_datagrams = s.input_datagrams;
        f.refreshes = s.refreshes;
        f.lifetime_s = s.lifetime_sec;
        f.media_via_relay = relay->media_via_relay(video_ ? video_->last_direct_video_us.load() : 0);
        return true;
    };
    // The input pipeline has to be installed before this call; otherwise input_ is null and input
    // gets no way through the relay.
    if (input_) {
        input_->relay_queue = [this](const std::uint8_t* data, std::size_t length) {
            TurnRelay* relay = turn_->relay.get();
            if (relay == nullptr) return false;
            // Input follows the media: while they do not come through the relay, false tells the
            // caller that the datagram was not taken here.
            if (!relay->media_via_relay(video_ ? video_->last_direct_video_us.load() : 0)) return false;
            relay->queue_outbound(data, length);  // a full queue drops it
            return true;
        };
    }
}

// Writes the candidate into params_, which the relay and reader hooks are later given. A candidate
// that is already present is kept and costs no request.
void Launcher::await_agent_candidate() {
    ConnectionParams& p = params_;
    if (!p.candidate_ip.empty() || !has_backend_context(p)) return;
    const auto start = std::chrono::steady_clock::now();
    int reads = 0;
    std::string last_error;
    for (;;) {
        const CandidateList list = SaasApi::get_ice_candidates(p.backend_host, p.account_token, p.session_id, p.tls, 900);
        ++reads;
        if (list.found && !list.direct_ip.empty() && list.direct_port >= 1 && list.direct_port <= 65535) {
            p.candidate_ip = list.direct_ip;
            p.candidate_port = static_cast<std::uint16_t>(list.direct_port);
            // Marks the address as a labelled direct candidate, which lets start_candidate_reader
            // seed the direct feed with it.
            p.candidate_is_direct = 1;
            p.candidate_nat = list.nat;
            spdlog::info("Launcher: the agent published its direct candidate {}:{} after the handshake ({} read(s))",
                         escape_log_text(p.candidate_ip), p.candidate_port, reads);
            return;
        }
        last_error = list.error;
        const auto e = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Gives up when the next pause would reach 1500 ms: after 1340 ms it sleeps once more,
        // after 1350 ms it stops. The test follows a read, so there is at least one, and a slow
        // last read can carry the total past the limit.
        if (e + 150 >= 1500 || is_cancelled()) {
            spdlog::warn(
                "Launcher: the agent published no direct candidate within {} ms ({} read(s), last: {}) - probing the "
                "port-base address",
                e, reads, last_error.empty() ? std::string("none") : escape_log_text(last_error));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
}

// A second call finds the relay and returns true without starting another. turn_->relay is set
// after a successful start, so after a failure it stays null and the other hooks see no relay.
bool Launcher::start_turn_relay(const ConnectionParams& params) {
    if (turn_->relay) return true;
    if (!has_backend_context(params)) {
        spdlog::info("TURN: no backend session context \u2014 direct path only");
        return false;
    }
    auto relay = std::make_unique<TurnRelay>(turn_->settings.service(params.backend_host, params.tls));
    // The relay path gets its own decryption objects, apart from the one the video pipeline's
    // depacketizer uses. They and the sink are in place before start, because the worker's thread
    // may call the sink from then on.
    turn_->video_check = make_decryption();
    turn_->video_check->set_key(video_key_.data(), video_key_.size());
    turn_->audio_check = make_decryption();
    if (!audio_key_.empty()) turn_->audio_check->set_key(audio_key_.data(), audio_key_.size());
    {
        std::lock_guard lock(relay->state()->sink_mutex);
        relay->state()->media_sink = [this](const std::uint8_t* data, std::size_t length) {
            return on_relayed_datagram(data, length);
        };
    }
    TurnRelay::Options o;
    o.backend_host = params.backend_host;
    o.account_token = params.account_token;
    o.session_id = params.session_id;
    o.agent_address = params.candidate_ip;
    o.agent_port = params.candidate_port;
    // The input port is filled in by the video socket's start; without a video pipeline it is
    // passed as 0.
    o.agent_input_port = video_ ? video_->input_port : 0;
    // The same key serves as the probe token on the direct video socket.
    o.probe_token = video_key_;
    o.timeout_ms = turn_->settings.relay_timeout_ms;
    o.retries = turn_->settings.relay_retries;
    if (!relay->start(o)) {
        spdlog::info("Launcher: TURN relay not started \u2014 direct path only");
        return false;
    }
    spdlog::info("Launcher: TURN relay starting (session {}, backend {})", escape_log_text(params.session_id),
                 escape_log_text(params.backend_host));
    turn_->relay = std::move(relay);
    return true;
}

// Returns true for a datagram that opens with the session's key for its kind, and false for
// anything else. The kind is the first four bytes, lowest byte first: 2, 0, 0, 0 is kind 2, audio.
// Kinds 1 and 3 are tested with the video key and other kinds are refused.
bool Launcher::on_relayed_datagram(const std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length < kMediaHeaderSize) return false;
    const std::uint32_t kind = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                               static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    Decryption* check = kind == 2 ? turn_->audio_check.get() : (kind == 1 || kind == 3 ? turn_->video_check.get() : nullptr);
    if (check == nullptr || length < kMediaHeaderSize + 16) return false;
    // Only the worker's thread calls this: one buffer serves every check.
    thread_local std::array<std::uint8_t, 65536> scratch;
    std::size_t plain = 0;
    // Opening serves as the test and the plain bytes are discarded; the handlers below get the
    // datagram still sealed and open it themselves.
    if (!check->decrypt(data, data + kMediaHeaderSize, length - kMediaHeaderSize, scratch.data(), scratch.size(),
                        &plain)) {
        return false;
    }
    if (kind == 2) {
        deliver_audio_datagram(data, length, true);
    } else if (video_ && video_->video_datagram_handler) {
        if (kind == 1) turn_->relayed_video_datagrams.fetch_add(1, std::memory_order_relaxed);
        // Goes straight to the handler and not through on_video_datagram, so relayed media do not
        // move the last direct video time by which the direct path is judged to be working.
        video_->video_datagram_handler(data, length);
    }
    return true;
}

void Launcher::start_candidate_reader(const ConnectionParams& params) {
    if (!has_backend_context(params)) return;
    auto feed = std::make_shared<CandidateFeed>();
    // An unlabelled starting candidate is kept out of the direct feed but still goes to the relay
    // peer's entry below. An empty address there is ignored when it is applied.
    if (params.candidate_is_direct && !params.candidate_ip.empty()) {
        feed->direct.set(params.candidate_ip, params.candidate_port, params.candidate_nat);
    }
    feed->relay_peer.set(params.candidate_ip, params.candidate_port, NatProfile{});
    turn_->feed = feed;
    // Raised before the thread exists, so the count covers the reader from its first instruction;
    // the bundle's destructor lowers it.
    live_session_workers.fetch_add(1, std::memory_order_acq_rel);
    auto args = std::make_unique<CandidateReaderArgs>();
    args->feed = feed;
    args->counted = true;
    args->backend_host = params.backend_host;
    args->account_token = params.account_token;
    args->session_id = params.session_id;
    args->tls = params.tls;
    args->first_wait_ms = turn_->settings.reader_first_wait_ms;
    args->wait_ms = turn_->settings.reader_wait_ms;
    try {
        std::thread(candidate_reader_main, std::move(args)).detach();
    } catch (const std::exception& e) {
        // The bundle that never reached a thread lowers the count again.
        spdlog::warn("Launcher: no late-candidate reader ({})", e.what());
        // Without a reader the feed would never change; a null feed makes apply_late_candidates
        // return at once.
        turn_->feed.reset();
    }
}

void Launcher::apply_late_candidates() {
    const std::shared_ptr<CandidateFeed> feed = turn_ ? turn_->feed : nullptr;
    if (!feed) return;
    // The TURN worker's peer hint.
    std::string address;
    std::uint16_t port = 0;
    std::uint64_t generation = feed->relay_peer.snapshot(address, port);
    // The generation tells a new hint from one already handled, so a repeated call does not offer
    // the same address again.
    if (generation != turn_->relay_peer_generation) {
        turn_->relay_peer_generation = generation;
        if (turn_->relay && !address.empty() && port != 0) {
            turn_->relay->state()->agent_feed.offer(address, port, NatProfile{});
        }
    }
    // The direct path.
    NatProfile profile;
    generation = feed->direct.snapshot(address, port, &profile);
    if (generation == turn_->direct_generation) return;
    // Recorded before the checks below: a candidate passed over there is not looked at again until
    // the feed's generation changes.
    turn_->direct_generation = generation;
    LauncherVideo* v = video_.get();
    if (address.empty() || port == 0 || v == nullptr) return;
    const bool working = direct_media_recent(v->last_direct_video_us.load(), now_us());
    const bool same = address == v->direct_target_host && port == v->direct_target_port;
    if (same) {
        // A base of 0 means no NAT profile was given, so the same endpoint brings nothing new.
        if (profile.base == 0) return;
        spdlog::info("Launcher: agent NAT profile {} arrived late for the same endpoint {}:{}", nat_kind_name(profile.kind),
                     escape_log_text(address), port);
        if (v->receiver) {
            v->receiver->set_peer_nat_profile(profile);
            // Probing starts again with the new profile unless direct media are flowing, in which
            // case the path is left alone.
            if (!working) v->receiver->retarget_probe(v->direct_target_host, v->direct_target_port);
        }
        return;
    }
    if (working) {
        spdlog::info("Launcher: agent direct candidate {}:{} published - keeping the working direct path to {}:{}",
                     escape_log_text(address), port, escape_log_text(v->direct_target_host), v->direct_target_port);
        return;
    }
    spdlog::info("Launcher: agent direct candidate {}:{} learned after the start - probing it (was {}:{})",
                 escape_log_text(address), port, escape_log_text(v->direct_target_host), v->direct_target_port);
    v->direct_target_host = address;
    v->direct_target_port = port;
    if (v->receiver) {
        // The profile goes in before the new target, so the probe to that address can use it.
        v->receiver->set_peer_nat_profile(profile);
        v->receiver->retarget_probe(address, port);
    }
    // Audio takes the new address but keeps the agent's own audio port, since the candidate's port
    // belongs to video.
    if (audio_ && audio_->socket && v->agent_audio_port != 0) {
        audio_->socket->set_peer_nat_profile(profile);
        if (direct_answered_) audio_->socket->burst_probe();
        audio_->socket->retarget_probe(address, v->agent_audio_port);
    }
    if (input_ && input_->sender) {
        // A candidate on the agent's own video port implies its usual input port; any other port
        // is used for input too. With video port 5000 and input port 5002, a candidate port of
        // 5000 gives 5002, and 61234 gives 61234.
        const std::uint16_t p = port == v->agent_video_port ? v->input_port : port;
        if (p != 0 && !input_->sender->retarget(address, p)) {
            spdlog::warn("Launcher: direct input to {}:{} failed", escape_log_text(address), p);
        }
    }
}

}  // namespace tw
