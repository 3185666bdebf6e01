// Probe frames, direct probe, hole punching and the probe loop of a media socket.
#include <spdlog/spdlog.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/net/net.h"
#include "transport/media_header.h"
#include "transport/port_prediction.h"
#include "transport/probe_frames.h"
#include "transport/public_ipv4.h"
#include "transport/udp_receiver.h"

namespace tw {
namespace {
constexpr int kPunchTtl = 3;               // far enough to open our own NATs, short of the agent's
constexpr int kDefaultTtl = 64;
constexpr std::int64_t kSprayStartMs = 350; // before this a spraying round probes the first port only
// At 5999 ms a round may still spray, at 6000 ms it is back to the first port.
constexpr std::int64_t kSprayEndMs = 6000;
constexpr std::size_t kSprayBatch = 8;
constexpr int kBurstDurationMs = 2000;
constexpr int kBurstIntervalMs = 20;

std::int64_t ms_since(std::uint64_t start_us, std::uint64_t now) {
    // The comparison comes first because the unsigned subtraction would wrap if now lay before the
    // start. The division truncates, so 1999 us gives 1 ms.
    return now > start_us ? static_cast<std::int64_t>((now - start_us) / 1000) : 0;
}
}  // namespace

// Without a usable token the probe shrinks to its four magic bytes. The check length of 0 then
// makes on_peer_reply skip its answer, and direct_probe classifies replies only while the probe
// frame has its full size.
void UdpReceiver::set_probe_token(const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length < kProbeTokenSize) {
        probe_frame_ = {'T', 'W', 'P', '1'};
        probe_frame_len_ = 4;
        check_frame_ = {};
        check_frame_len_ = 0;
        spdlog::warn("UdpReceiver: probe token missing/short — using magic-only probe");
        return;
    }
    probe_frame_ = make_probe_frame(kProbeMagic, bytes);
    probe_frame_len_ = kProbeFrameSize;
    check_frame_ = make_probe_frame(kCheckMagic, bytes);
    check_frame_len_ = kProbeFrameSize;
}

// With no peer yet, the list is left alone and set_peer builds it later from the stored profile.
// Whether to spray is decided at the next apply_spray_rule_locked.
void UdpReceiver::set_peer_nat_profile(const NatProfile& profile) {
    std::lock_guard lock(peer_mutex_);
    agent_profile_ = profile;
    if (peer_.port() != 0) rebuild_predicted_ports_locked(peer_.port());
}

// Returns false and keeps the old peer when the host is empty, the port is 0, the socket is closed
// or the name does not resolve. True means a peer is in force, which may be the observed mapping
// instead of the given port.
bool UdpReceiver::set_peer(const std::string& host, std::uint16_t port) {
    if (host.empty() || port == 0) return false;
    {
        std::shared_lock lock(socket_mutex_);
        if (!socket_.is_open()) return false;
    }
    sockaddr_in sa{};
    std::string error;
    // Resolved before peer_mutex_ is taken, so a slow lookup does not hold up the probe rounds and
    // replies that need that lock.
    if (!net::resolve_ipv4(host, port, sa, error)) {
        spdlog::warn("UdpReceiver: probe resolve failed for {}:{} - {}", host, port, error);
        return false;
    }
    const Endpoint target(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), port);

    std::lock_guard lock(peer_mutex_);
    // Only the addresses are compared. A peer seen at port 40001 stays there when port 40000 is
    // published again for the same address; another address falls through and replaces the
    // mapping.
    if (observed_mapping_ && peer_.address() == target.address()) {
        if (peer_.port() != port) {
            spdlog::info("UdpReceiver: keeping the observed mapping {}:{} over the published port {}",
                         peer_.address().to_string(), peer_.port(), port);
        }
        return true;
    }
    const bool changed = peer_ != target;
    peer_ = target;
    peer_public_ = is_public_ipv4(target.address().to_string());
    rebuild_predicted_ports_locked(port);
    observed_mapping_ = false;
    // Naming the same endpoint again keeps its answer and echo time. A new endpoint has proved
    // nothing yet, so both are reset.
    if (changed) {
        peer_answered_ = false;
        last_echo_us_.store(0, std::memory_order_release);
    }
    return true;
}

// The caller holds peer_mutex_ and has set peer_public_, since a peer at a non-public address is
// predicted with a default profile. The list ends up with at least one port, and the cursor
// restarts because it indexed the old list.
void UdpReceiver::rebuild_predicted_ports_locked(std::uint16_t port) {
    const NatProfile profile = peer_public_ ? agent_profile_ : NatProfile{};
    predicted_ports_ = predict_ports(port, profile);
    if (predicted_ports_.empty()) predicted_ports_.push_back(port);
    probe_cursor_ = 0;
}

// The caller holds peer_mutex_. The rule is applied again on each timer tick, so it must give the
// same result as long as neither the ports nor what is known of the peer change.
void UdpReceiver::apply_spray_rule_locked() {
    spray_ = is_port_dependent(agent_profile_.kind) && predicted_ports_.size() >= 2 && !peer_answered_ &&
             !observed_mapping_;
}

// Cutting the list to one port makes the stop last: apply_spray_rule_locked needs two, so spraying
// cannot resume before the list is rebuilt.
void UdpReceiver::stop_spray_locked() {
    spray_ = false;
    if (predicted_ports_.size() > 1) predicted_ports_.resize(1);
    probe_cursor_ = 0;
}

bool UdpReceiver::peer_media_recent_locked() const {
    if (last_peer_media_us_ == 0) return false;
    const std::uint64_t now = now_us();
    // A clock reading older than the stamp counts as not recent instead of wrapping to a huge age.
    return now >= last_peer_media_us_ && now - last_peer_media_us_ < kPeerMediaRecentUs;
}

void UdpReceiver::send_probe(const Endpoint& to) {
    {
        // Recorded before the datagram leaves, so a fast echo cannot reach on_echo ahead of its
        // probe. Callers hold peer_mutex_, so the lock order is peer_mutex_, then rtt_mutex_.
        std::lock_guard lock(rtt_mutex_);
        rtt_.on_probe_sent(static_cast<std::int64_t>(now_us()));
    }
    send_raw(to, probe_frame_.data(), probe_frame_len_);  // errors: the next round repeats it
}

void UdpReceiver::low_ttl_punch() {
    std::lock_guard lock(peer_mutex_);
    low_ttl_punch_locked();
}

// The TTL belongs to the socket, not to a datagram, so it is lowered, the probes go out, and it is
// put back. If it cannot be lowered, nothing is sent. The caller holds peer_mutex_.
void UdpReceiver::low_ttl_punch_locked() {
    if (peer_.port() == 0) return;
    net::SocketHandle fd;
    int saved = 0;
    bool have_saved;
    {
        std::shared_lock lock(socket_mutex_);
        if (!socket_.is_open()) return;
        fd = socket_.native_handle();
        have_saved = net::get_ttl(fd, saved);
        if (!net::set_ttl(fd, kPunchTtl)) return;
    }
    // One target gets three probes. A spray makes two passes over the predicted ports, so five
    // ports cost ten datagrams.
    if (!spray_ || peer_media_recent_locked() || predicted_ports_.size() < 2) {
        for (int i = 0; i < 3; ++i) send_probe(peer_);
    } else {
        for (int pass = 0; pass < 2; ++pass) {
            for (const std::uint16_t p : predicted_ports_) send_probe(Endpoint(peer_.address(), p));
        }
    }
    std::shared_lock lock(socket_mutex_);
    // The socket lock was free during the sends, so the socket may have been closed or replaced.
    // Comparing the handle avoids changing the TTL of a different one.
    if (socket_.is_open() && socket_.native_handle() == fd) net::set_ttl(fd, have_saved ? saved : kDefaultTtl);
}

void UdpReceiver::probe_round(std::int64_t elapsed_ms) {
    std::lock_guard lock(peer_mutex_);
    probe_round_locked(elapsed_ms);
}

void UdpReceiver::probe_round_locked(std::int64_t elapsed_ms) {
    if (peer_.port() == 0) return;
    const std::size_t n = predicted_ports_.size();
    if (!spray_ || peer_media_recent_locked() || n < 2) {
        send_probe(peer_);
        return;
    }
    const NatProfile profile = peer_public_ ? agent_profile_ : NatProfile{};
    // Callers that pass 0, such as burst_probe, get a single probe here even while spraying.
    if (elapsed_ms < kSprayStartMs || elapsed_ms >= kSprayEndMs || !is_port_dependent(profile.kind)) {
        send_probe(Endpoint(peer_.address(), predicted_ports_[0]));
        return;
    }
    std::array<std::uint16_t, kSprayBatch> batch{};
    std::size_t size = 0;
    batch[size++] = predicted_ports_[0];
    for (std::size_t i = 1; i < kSprayBatch && i < n; ++i) {
        // The first port is in each batch and the others take turns. With n = 10 and the cursor at
        // 0, the batch holds indices 0 to 7 and the cursor becomes 7; the next holds 0, 8, 9, 1,
        // 2, 3, 4, 5 and leaves it at 5. Since n is at least 2, the modulus is not 0.
        batch[size++] = predicted_ports_[1 + ((probe_cursor_ + i - 1) % (n - 1))];
    }
    probe_cursor_ = (probe_cursor_ + size - 1) % (n - 1);
    for (std::size_t i = 0; i < size; ++i) send_probe(Endpoint(peer_.address(), batch[i]));
}

// The datagram must have been matched against the token beforehand, as direct_probe does, because
// a reply from an unknown endpoint moves the peer there. Returns true for an echo, which proves
// both directions; a check proves just the inbound one and gives false.
bool UdpReceiver::on_peer_reply(const Endpoint& sender, ReplyKind kind) {
    std::lock_guard lock(peer_mutex_);
    if (peer_.port() == 0) return false;
    const bool echo = kind == ReplyKind::Echo;
    if (sender == peer_) {
        peer_answered_ = true;
        if (!echo) {
            stop_spray_locked();
            if (check_frame_len_ != 0) send_raw(peer_, check_frame_.data(), check_frame_len_);
            return false;
        }
        last_echo_us_.store(now_us(), std::memory_order_release);
        on_probe_echo();
        stop_spray_locked();
        return true;
    }
    // The agent's datagrams come from another mapping than the published one.
    peer_ = sender;
    observed_mapping_ = true;
    peer_public_ = is_public_ipv4(sender.address().to_string());
    // The old mapping's echo time says nothing about the new one, so a check clears it and the
    // probe sent below asks for a fresh echo.
    last_echo_us_.store(echo ? now_us() : 0, std::memory_order_release);
    rebuild_predicted_ports_locked(sender.port());
    stop_spray_locked();
    send_probe(peer_);
    spdlog::info("UdpReceiver: the agent's {} arrived from {}:{} - probes and direct input now use that mapping",
                 echo ? "echo" : "check", sender.address().to_string(), sender.port());
    return echo;
}

// Runs with peer_mutex_ held by on_peer_reply. The values are copied under rtt_mutex_ and logged
// after it is released; an echo that could not be timed leaves the published RTT as it was.
void UdpReceiver::on_probe_echo() {
    float sample = 0.0f;
    ProbeRttTracker::Result result;
    float smoothed;
    std::uint64_t samples, untimed;
    {
        std::lock_guard lock(rtt_mutex_);
        result = rtt_.on_echo(static_cast<std::int64_t>(now_us()), &sample);
        smoothed = rtt_.smoothed;
        samples = rtt_.samples;
        untimed = rtt_.untimed;
    }
    if (result != ProbeRttTracker::kSample) return;
    media_rtt_ms_.store(smoothed, std::memory_order_relaxed);
    if (samples == 1) {
        spdlog::info(
            "UdpReceiver: first media RTT sample {:.1f} ms (the echo of a probe that was alone in flight) - the "
            "average starts here",
            sample);
    } else if (samples % 60 == 0) {
        spdlog::info("UdpReceiver: media RTT {:.1f} ms (raw {:.1f} ms, {} samples, {} echoes not timed)", smoothed,
                     sample, samples, untimed);
    }
}

// Blocks the caller and reads the socket itself until an echo, media from the peer's address or
// the end of the budget. Datagrams read here are consumed and do not reach the media sink.
bool UdpReceiver::direct_probe(const std::string& host, std::uint16_t port, std::int64_t& elapsed_ms) {
    elapsed_ms = 0;
    if (!set_peer(host, port)) return false;
    std::size_t targets;
    bool port_dependent;
    Endpoint peer;
    std::uint64_t start;
    {
        std::lock_guard lock(peer_mutex_);
        probe_start_us_ = now_us();
        start = probe_start_us_;
        apply_spray_rule_locked();
        targets = predicted_ports_.size();
        port_dependent = is_port_dependent(agent_profile_.kind);
    }
    low_ttl_punch();
    probe_round(0);
    spdlog::info("UdpReceiver: direct probe -> {}:{} ({} targets, {}B, budget {} ms)", host, port, targets,
                 probe_frame_len_, kDirectProbeBudgetMs);

    bool answered = false;
    std::error_code ec;
    {
        std::unique_lock lock(socket_mutex_);
        socket_.non_blocking(true, ec);
    }
    std::int64_t next_round = 20;
    std::array<std::uint8_t, kReceiveBufferSize> buf{};
    for (;;) {
        const std::int64_t elapsed = ms_since(start, now_us());
        if (elapsed >= kDirectProbeBudgetMs) break;
        if (elapsed >= next_round) {
            probe_round(elapsed);
            // Counted from the actual time, so a late round is not followed by a rush of missed
            // ones. Rounds fall at about 20, 60 and 100 ms; a port-dependent NAT gets one every 20
            // ms from 350 ms on.
            next_round = elapsed + ((port_dependent && elapsed >= kSprayStartMs) ? 20 : 40);
        }
        Endpoint from;
        std::size_t n = 0;
        {
            std::shared_lock lock(socket_mutex_);
            n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        }
        if (ec) {
            const int code = ec.value();
            // A reset on a UDP socket reports that an earlier probe was refused. The agent may not
            // be listening yet, so the loop goes on.
            if (!(ec == asio::error::would_block || ec == asio::error::try_again || net::is_would_block(code) ||
                  net::is_interrupted(code) || net::is_connection_reset(code))) {
                break;  // the socket itself failed
            }
        } else if (probe_frame_len_ == kProbeFrameSize && n == kProbeFrameSize &&
                   classify_probe_reply(buf.data(), n, probe_frame_.data() + 4) != ProbeReply::None) {
            const auto reply = classify_probe_reply(buf.data(), n, probe_frame_.data() + 4);
            if (on_peer_reply(from, reply == ProbeReply::Echo ? ReplyKind::Echo : ReplyKind::Check)) {
                answered = true;
                break;
            }
        } else if (n >= kMediaHeaderSize) {
            std::lock_guard lock(peer_mutex_);
            // The port is not compared, so media from another mapping of the same host count too.
            // They set neither the echo time nor peer_answered_.
            if (from.address() == peer_.address()) {
                last_peer_media_us_ = now_us();
                answered = true;
                break;
            }
        }
        pause_ms(2);
    }
    {
        std::unique_lock lock(socket_mutex_);
        socket_.non_blocking(false, ec);
    }
    elapsed_ms = ms_since(start, now_us());
    {
        std::lock_guard lock(peer_mutex_);
        stop_spray_locked();
    }
    if (answered) {
        spdlog::info("UdpReceiver: direct path answered in {} ms", elapsed_ms);
    } else {
        spdlog::warn("UdpReceiver: direct probe timed out after {} ms ({}:{})", elapsed_ms, host, port);
    }
    return answered;
}

// A target that cannot be set leaves a running loop untouched. Otherwise the new timer replaces
// the old one, whose handlers stop once they see that it is no longer probe_timer_.
void UdpReceiver::start_probe_loop(const std::string& host, std::uint16_t port, int interval_ms) {
    if (!set_peer(host, port)) return;
    probe_interval_ms_.store(interval_ms);
    probe_loop_active_.store(true);
    int first_delay;
    std::size_t targets;
    {
        std::lock_guard lock(peer_mutex_);
        probe_start_us_ = now_us();
        apply_spray_rule_locked();
        first_delay = spray_ ? 20 : interval_ms;
        targets = predicted_ports_.size();
    }
    auto timer = std::make_shared<asio::steady_timer>(io_);
    {
        std::lock_guard lock(timer_mutex_);
        if (probe_timer_) probe_timer_->cancel();
        probe_timer_ = timer;
    }
    spdlog::info("UdpReceiver: starting Wave1 probe loop -> {}:{} ({} target(s))", host, port, targets);
    low_ttl_punch();
    probe_round(0);
    arm_probe_timer(timer, first_delay);
}

void UdpReceiver::arm_probe_timer(const std::shared_ptr<asio::steady_timer>& timer, int delay_ms) {
    std::lock_guard lock(timer_mutex_);
    if (timer != probe_timer_ || !probe_loop_active_.load()) return;
    // Setting the expiry cancels a wait still pending on this timer, so arming twice does not
    // leave two chains of ticks.
    timer->expires_after(std::chrono::milliseconds(delay_ms));
    // Counted before the wait starts and released at the end of the handler, which Asio runs for a
    // cancelled wait too. The count thus covers each handler that holds the raw this pointer.
    pending_handlers_.fetch_add(1, std::memory_order_acq_rel);
    timer->async_wait(asio::bind_executor(strand_, [this, timer](const std::error_code& ec) {
        on_probe_timer(ec, timer);
        pending_handlers_.fetch_sub(1, std::memory_order_acq_rel);
    }));
}

void UdpReceiver::on_probe_timer(const std::error_code& ec, const std::shared_ptr<asio::steady_timer>& timer) {
    if (ec || !probe_loop_active_.load()) return;
    {
        std::lock_guard lock(timer_mutex_);
        // A wait that expired just before it was cancelled arrives without an error, so the timer
        // itself is compared as well.
        if (timer != probe_timer_) return;
    }
    const std::uint64_t now = now_us();
    ProbeTimerState s;
    std::int64_t elapsed;
    {
        std::lock_guard lock(peer_mutex_);
        apply_spray_rule_locked();
        elapsed = ms_since(probe_start_us_, now);
        s.media_recent = peer_media_recent_locked();
        s.peer_answered = peer_answered_;
        s.spraying = spray_;
    }
    const std::uint64_t burst_start = burst_start_us_.load();
    s.burst = burst_.load();
    s.burst_elapsed_ms = burst_start != 0 ? static_cast<std::uint64_t>(ms_since(burst_start, now)) : 0;
    s.burst_duration_ms = burst_duration_ms_.load();
    s.burst_interval_ms = burst_interval_ms_.load();
    s.elapsed_ms = elapsed;
    s.probe_interval_ms = probe_interval_ms_.load();
    const ProbeTimerStep step = next_probe_timer_step(s);
    if (step.clear_burst) burst_.store(false);
    probe_round(elapsed);
    arm_probe_timer(timer, step.delay_ms);
}

void UdpReceiver::burst_probe() {
    burst_start_us_.store(now_us());
    burst_duration_ms_.store(kBurstDurationMs);
    burst_interval_ms_.store(kBurstIntervalMs);
    // Set last, so a tick that sees the flag also sees the start, length and interval of this
    // burst.
    burst_.store(true);
    low_ttl_punch();
    probe_round(0);
    spdlog::info("UdpReceiver: burst probing triggered (duration={} ms, interval={} ms)", kBurstDurationMs,
                 kBurstIntervalMs);
    bool have_timer;
    {
        std::lock_guard lock(timer_mutex_);
        have_timer = probe_timer_ != nullptr;
    }
    if (have_timer) {
        pending_handlers_.fetch_add(1, std::memory_order_acq_rel);
        // The armed wait may still have most of a long interval to run. The posted step replaces
        // it with a short one, on the strand where the ticks run.
        asio::post(strand_, [this] {
            burst_step();
            pending_handlers_.fetch_sub(1, std::memory_order_acq_rel);
        });
    }
}

void UdpReceiver::burst_step() {
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard lock(timer_mutex_);
        if (!probe_loop_active_.load() || !probe_timer_) return;
        timer = probe_timer_;
        // The cancelled handler returns on its error without arming again. The lock ends with this
        // block because arm_probe_timer takes it too.
        timer->cancel();
    }
    probe_round(0);
    arm_probe_timer(timer, burst_interval_ms_.load());
}

void UdpReceiver::retarget_probe(const std::string& host, std::uint16_t port) {
    probe_interval_ms_.store(kDefaultProbeIntervalMs);
    bool have_timer;
    {
        std::lock_guard lock(timer_mutex_);
        have_timer = probe_timer_ != nullptr;
    }
    if (probe_loop_active_.load() && have_timer) {
        {
            std::lock_guard lock(peer_mutex_);
            // Cleared here because set_peer keeps the flag when the endpoint is unchanged, and a
            // set flag would stop apply_spray_rule_locked from spraying again.
            peer_answered_ = false;
        }
        if (!set_peer(host, port)) return;
        {
            std::lock_guard lock(peer_mutex_);
            // Restarts the time window for spraying. The running timer is left as it is and picks
            // up the new peer at its next tick.
            probe_start_us_ = now_us();
            apply_spray_rule_locked();
        }
        low_ttl_punch();
        probe_round(0);
        spdlog::info("UdpReceiver: hole-punch probe retargeted -> {}:{}", host, port);
        return;
    }
    start_probe_loop(host, port, kDefaultProbeIntervalMs);
}

}  // namespace tw
