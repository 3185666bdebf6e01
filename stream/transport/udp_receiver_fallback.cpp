// Coordinated fallback: fresh candidate sockets, advertised to the agent, one
// of which the agent's probe reaches and which then becomes the media socket.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <cstdio>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/net/net.h"
#include "transport/probe_frames.h"
#include "transport/public_ipv4.h"
#include "transport/udp_receiver.h"

namespace tw {
namespace {
constexpr const char* kWhat = "coordinated fallback";
// Bounds both the sockets opened and the ports advertised.
constexpr std::size_t kMaxCandidates = 4;
constexpr std::int64_t kStunShareMs = 300;   // at most this much of the budget for STUN
// Reads per socket in one pass, so a busy candidate cannot keep the others from being looked at.
constexpr int kReadsPerPass = 4;
constexpr std::int64_t kConfirmResendMs = 50;
// Reads after the budget has ended, for datagrams that are already queued.
constexpr int kLateReads = 8;

// One entry per candidate socket, at the same index. Each has its own transaction id, so a reply
// is matched to the socket that asked.
struct CandidateMapping {
    StunTransactionId id{};
    StunMapping mapped;
    bool answered = false;
};

}  // namespace

// The advertisement usually travels as a control line queued on this same I/O
// context, and while the session connects no network thread runs it yet: left
// alone, the line would leave only after the budget is spent. So the waits
// below run whatever is ready on the context themselves.
void UdpReceiver::drive_io() {
    // A context that was already stopped stays stopped; only a stop caused by the guard below is
    // undone.
    if (io_.stopped()) return;
    {
        auto guard = asio::make_work_guard(io_);
        // Runs the handlers that are ready, on the calling thread, and returns without waiting for
        // more.
        io_.poll();
    }
    // Releasing the guard stops a context that has no other work; undo that,
    // nobody can be inside run() on a context without work.
    if (io_.stopped()) io_.restart();
}

// Use published only when this returns true: it is already filled in when the last check, on the
// current peer, refuses.
bool UdpReceiver::fallback_preconditions(const std::string& host, std::uint16_t port, Endpoint& published) {
    // The fallback replaces the socket at the end, which must not happen beneath a posted
    // asynchronous receive.
    if (running()) {
        spdlog::debug("UdpReceiver: {} skipped - the async receive loop is already running", kWhat);
        return false;
    }
    if (host.empty() || port == 0) return false;
    if (!is_public_ipv4(host)) {
        spdlog::info("UdpReceiver: {} skipped - {} is not a public IPv4 literal", kWhat, host);
        return false;
    }
    if (probe_frame_len_ != kProbeFrameSize) {
        spdlog::warn("UdpReceiver: {} skipped - the probe token is not set", kWhat);
        return false;
    }
    // The literal may carry leading zeros ("011.2.3.4"), which the address parser refuses.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
    published = Endpoint(asio::ip::address_v4((a << 24) | (b << 16) | (c << 8) | d), port);
    std::lock_guard lock(peer_mutex_);
    // An unset peer (port 0) is accepted; a set one must match in both address and port.
    if (peer_.port() != 0 && peer_ != published) {
        spdlog::info("UdpReceiver: {} skipped - the peer target is {}:{}, not the published {}:{}", kWhat,
                     peer_.address().to_string(), peer_.port(), host, port);
        return false;
    }
    return true;
}

// Returns as many sockets as could be prepared, from none to four. The first failure ends the
// loop, and the socket it hit closes as it goes out of scope.
std::vector<asio::ip::udp::socket> UdpReceiver::open_candidate_sockets() {
    std::vector<asio::ip::udp::socket> sockets;
    for (std::size_t i = 0; i < kMaxCandidates; ++i) {
        asio::ip::udp::socket s(io_);
        std::error_code ec;
        s.open(asio::ip::udp::v4(), ec);
        if (!ec) s.bind(Endpoint(asio::ip::address_v4::any(), 0), ec);
        if (!ec) {
            net::disable_icmp_reset_reports(s.native_handle());
            // The fallback polls its candidates in turn, so a read with nothing queued has to
            // return an error at once instead of blocking.
            s.non_blocking(true, ec);
        }
        if (ec) break;
        sockets.push_back(std::move(s));
    }
    return sockets;
}

// Sends the frame twice because a datagram may be lost; the results are ignored, since the caller
// repeats the confirmation anyway.
void UdpReceiver::send_confirmation(asio::ip::udp::socket& socket, const Endpoint& to) {
    const auto frame = make_probe_frame(kConfirmMagic, probe_frame_.data() + 4);
    for (int i = 0; i < 2; ++i) send_raw_from(socket, to, frame.data(), frame.size());
}

// Runs after an attempt fails once the candidates have probed the agent. Two probes, 30 ms apart,
// go to the published endpoint through the receiver's unchanged socket.
void UdpReceiver::fallback_goodbye_probes(const Endpoint& published) {
    bool open;
    {
        std::shared_lock lock(socket_mutex_);
        open = socket_.is_open();
    }
    if (!open) return;
    send_probe(published);
    pause_ms(30);
    send_probe(published);
}

// Makes the winning candidate the receiver's socket and its agent endpoint the peer. The three
// locks are taken one after another, never nested, and the winner is left moved-from.
void UdpReceiver::adopt_winner(asio::ip::udp::socket& winner, const Endpoint& agent) {
    // A refused buffer size is no reason to give up a working path, so failure here is not
    // reported upwards.
    const int effective = net::set_receive_buffer(winner.native_handle(), kSocketReceiveBuffer);
    if (effective > 0) spdlog::debug("UdpReceiver: fallback winner receive buffer {} bytes", effective);
    std::error_code ec;
    winner.non_blocking(false, ec);
    if (ec) {
        spdlog::debug("UdpReceiver: fallback winner stays non-blocking ({}); ASIO async receive handles both modes",
                      net::socket_error_text(ec.value()));
    }
    {
        // Exclusive, so no sender is using the old socket while it is closed and replaced.
        std::unique_lock lock(socket_mutex_);
        std::error_code ignored;
        socket_.close(ignored);
        socket_ = std::move(winner);
        buffer_index_ = 0;
    }
    const std::uint64_t now = now_us();
    {
        std::lock_guard lock(rtt_mutex_);
        // The confirmations just exchanged are no timed probe: the next echo gives no sample.
        if (!rtt_.sent || rtt_.last_send < static_cast<std::int64_t>(now)) rtt_.last_send = static_cast<std::int64_t>(now);
        rtt_.sent = true;
        rtt_.awaiting = false;
        rtt_.alone = false;
    }
    std::lock_guard lock(peer_mutex_);
    last_peer_media_us_ = 0;
    peer_ = agent;
    peer_public_ = is_public_ipv4(agent.address().to_string());
    observed_mapping_ = true;
    peer_answered_ = true;
    // Counts the confirmation as an echo, so send_to_peer() accepts data at once instead of
    // waiting for the first probe reply.
    last_echo_us_.store(now, std::memory_order_release);
    spray_ = false;
    // Expects the peer mutex, which is still held here.
    rebuild_predicted_ports_locked(agent.port());
}

// Works in phases: open candidates, learn their public ports by STUN, advertise them through the
// callback, wait for the agent's probe, then exchange confirmations. The receiver's socket and
// peer change only in adopt_winner(), so each failure before that leaves the existing endpoint in
// place.
bool UdpReceiver::coordinated_fallback(const std::string& host, std::uint16_t port,
                                       const ProbeSourcesCallback& callback) {
    if (!callback) return false;
    Endpoint published;
    if (!fallback_preconditions(host, port, published)) return false;
    if (stun_servers_.empty()) {
        spdlog::warn("UdpReceiver: coordinated fallback skipped - no STUN server is configured (call stun_nat_profile "
                     "first)");
        return false;
    }

    std::vector<asio::ip::udp::socket> candidates = open_candidate_sockets();
    if (candidates.empty()) {
        spdlog::warn("UdpReceiver: coordinated fallback could not bind a candidate socket - the exact endpoint stays");
        return false;
    }
    auto close_all = [&] {
        for (auto& s : candidates) {
            std::error_code ec;
            s.close(ec);
        }
    };

    // One clock covers all phases, name resolution included. If STUN is done at 300 ms, at most
    // 900 ms remain for the callback, the agent's probe and the confirmation.
    const std::uint64_t t0 = now_us();
    auto elapsed = [&] { return static_cast<std::int64_t>((now_us() - t0) / 1000); };
    const StunServer& stun = stun_servers_.front();
    sockaddr_in sa{};
    std::string error;
    if (!net::resolve_ipv4(stun.host, stun.port, sa, error)) {
        close_all();
        spdlog::warn("UdpReceiver: coordinated fallback skipped - the STUN server {} could not be resolved", stun.host);
        return false;
    }
    const Endpoint server(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), stun.port);

    std::vector<CandidateMapping> mappings(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        mappings[i].id = make_transaction_id();
        const auto request = build_stun_binding_request(mappings[i].id);
        send_raw_from(candidates[i], server, request.data(), request.size());
    }

    // Shared by all the reads below, so each datagram must be judged before the next read
    // overwrites it.
    std::array<std::uint8_t, kReceiveBufferSize> buf{};
    // A third of 1200 is 400, so the 300 ms cap decides.
    const std::int64_t stun_budget = std::min<std::int64_t>(kFallbackBudgetMs / 3, kStunShareMs);
    while (elapsed() < stun_budget) {
        bool all = true;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (mappings[i].answered) continue;
            for (int r = 0; r < kReadsPerPass; ++r) {
                Endpoint from;
                std::error_code ec;
                const std::size_t n = candidates[i].receive_from(asio::buffer(buf), from, 0, ec);
                // An empty queue also shows up as an error, so this normally just moves on to the
                // next candidate.
                if (ec) break;
                // Anything not from the server's exact endpoint, or with another id, uses up one
                // read and is dropped.
                if (from == server && parse_stun_binding_response(buf.data(), n, mappings[i].id, mappings[i].mapped)) {
                    mappings[i].answered = true;
                    break;
                }
            }
            all = all && mappings[i].answered;
        }
        if (all) break;
        pause_ms(2);
    }

    std::string public_address;
    std::vector<std::uint16_t> ports;
    for (const auto& m : mappings) {
        if (!m.answered) continue;
        if (public_address.empty()) public_address = m.mapped.address_text();
        // The callback carries a single address, so ports mapped to a different one are left out.
        // If three candidates answer and the third shows another address, two ports are
        // advertised.
        if (m.mapped.address_text() == public_address) ports.push_back(m.mapped.port);
    }
    // With no answer at all the port list is empty and the attempt ends here. A zero or repeated
    // port below rejects the whole set, not just that entry.
    bool usable = is_public_ipv4(public_address) && !ports.empty() && ports.size() <= kMaxCandidates;
    for (std::size_t i = 0; usable && i < ports.size(); ++i) {
        if (ports[i] == 0) usable = false;
        for (std::size_t j = i + 1; usable && j < ports.size(); ++j) {
            if (ports[i] == ports[j]) usable = false;
        }
    }
    if (!usable) {
        close_all();
        spdlog::warn("UdpReceiver: coordinated fallback skipped - STUN gave no usable public port on this network");
        return false;
    }

    // Open our side towards the agent from every candidate, answered or not.
    for (auto& s : candidates) send_raw_from(s, published, probe_frame_.data(), probe_frame_len_);

    // Called after the probes above, so our side is already open when the agent learns the ports.
    if (!callback(public_address, ports)) {
        close_all();
        fallback_goodbye_probes(published);
        spdlog::warn("UdpReceiver: coordinated fallback skipped - the probe sources frame could not be sent");
        return false;
    }
    spdlog::info("UdpReceiver: coordinated fallback advertised {} port(s) on {} -> {}:{} (budget {} ms)", ports.size(),
                 public_address, host, port, kFallbackBudgetMs);
    // Gives the queued advertisement a chance to leave before the first wait.
    drive_io();

    int winner = -1;
    Endpoint agent;
    while (winner < 0 && elapsed() < kFallbackBudgetMs) {
        for (std::size_t i = 0; winner < 0 && i < candidates.size(); ++i) {
            for (int r = 0; r < kReadsPerPass; ++r) {
                Endpoint from;
                std::error_code ec;
                const std::size_t n = candidates[i].receive_from(asio::buffer(buf), from, 0, ec);
                if (ec) break;
                // The agent's probe must equal our own frame, token included. Its port is not
                // compared, as it may differ from the published one; the real source becomes the
                // agent endpoint. The length test keeps the comparison within the received bytes.
                if (from.address() == published.address() && n == probe_frame_len_ &&
                    std::memcmp(buf.data(), probe_frame_.data(), n) == 0) {
                    winner = static_cast<int>(i);
                    agent = from;
                    break;
                }
            }
        }
        if (winner < 0) {
            drive_io();
            pause_ms(2);
        }
    }
    if (winner < 0) {
        // Taken before the goodbye probes, whose pause would otherwise be added to the logged
        // time.
        const std::int64_t waited = elapsed();
        close_all();
        fallback_goodbye_probes(published);
        spdlog::warn("UdpReceiver: coordinated fallback got no agent probe in {} ms - the exact endpoint stays",
                     waited);
        return false;
    }

    // A reference into the vector, which must not grow or shrink while it is used.
    auto& win = candidates[static_cast<std::size_t>(winner)];
    std::error_code lec;
    // Read now because the socket object is moved away on adoption, while the log lines further
    // down still need the port.
    const std::uint16_t local = win.local_endpoint(lec).port();
    spdlog::info("UdpReceiver: the agent probed {}:{} on local port {} after {} ms - confirming",
                 agent.address().to_string(), agent.port(), local, elapsed());
    send_confirmation(win, agent);
    // The winner is settled, so the other candidates are not read again. Closing them once more in
    // close_all() does no harm.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (static_cast<int>(i) == winner) continue;
        std::error_code ec;
        candidates[i].close(ec);
    }

    const auto confirmation = make_probe_frame(kConfirmMagic, probe_frame_.data() + 4);
    auto is_confirmation = [&](std::size_t n, const Endpoint& from) {
        // From here the source must match in port as well as address, since the agent's endpoint
        // is known.
        return n == kProbeFrameSize && from == agent && std::memcmp(buf.data(), confirmation.data(), n) == 0;
    };
    bool confirmed = false;
    std::int64_t next_resend = kConfirmResendMs;
    while (!confirmed && elapsed() < kFallbackBudgetMs) {
        const std::int64_t now_ms = elapsed();
        if (now_ms >= next_resend) {
            send_confirmation(win, agent);
            // Counted from this pass, not from the planned time: a resend at 420 ms makes the next
            // one due at 470 ms.
            next_resend = now_ms + kConfirmResendMs;
        }
        Endpoint from;
        std::error_code ec;
        const std::size_t n = win.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) {
            drive_io();
            pause_ms(1);  // nothing queued (or a transient error): look again shortly
            continue;
        }
        confirmed = is_confirmation(n, from);
    }
    // Catches a confirmation that arrived during the last pause or just as the budget ran out. It
    // never waits, and stops at the first empty read.
    for (int r = 0; !confirmed && r < kLateReads; ++r) {
        Endpoint from;
        std::error_code ec;
        const std::size_t n = win.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        confirmed = is_confirmation(n, from);
    }
    if (!confirmed) {
        const std::int64_t waited = elapsed();
        close_all();
        fallback_goodbye_probes(published);
        spdlog::warn("UdpReceiver: coordinated fallback reached local port {} but the agent never echoed the TWP2 "
                     "confirmation in {} ms - the exact endpoint stays",
                     local, waited);
        return false;
    }

    const std::int64_t took = elapsed();
    // Must come before close_all(), which would otherwise close the winning socket; after the
    // move, that call finds only an empty object in its place.
    adopt_winner(win, agent);
    close_all();
    spdlog::info("UdpReceiver: coordinated fallback adopted local port {} -> {}:{} in {} ms (agent TWP2 confirmed) - "
                 "the direct path is live",
                 local, agent.address().to_string(), agent.port(), took);
    return true;
}

}  // namespace tw
