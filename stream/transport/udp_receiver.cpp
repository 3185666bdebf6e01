/*
 * Runs the receive side of a media socket and the plain sends that share it. Each completed
 * receive sorts its datagram, drains what is queued behind it and posts the next receive, so the
 * loop keeps itself going until stop() clears the running flag and closes the socket. The socket
 * mutex is shared by senders and receives and exclusive for closing; the peer, control, timer and
 * RTT data have mutexes of their own. A count of outstanding completions lets the destructor wait
 * for handlers that still point at the object.
 */
#include "transport/udp_receiver.h"

#include <spdlog/spdlog.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/net/net.h"
#include "transport/media_header.h"
#include "transport/probe_frames.h"

namespace tw {

// The first matching case wins: an expired burst, recent media, a running burst, the fast spray,
// then the normal interval. With a 2000 ms burst, no spray and the default intervals, 1999 ms
// elapsed gives a delay of 20 ms, while 2000 ms sets clear_burst and gives 500 ms.
ProbeTimerStep next_probe_timer_step(const ProbeTimerState& s) {
    ProbeTimerStep step;
    const bool burst_running = !s.media_recent && !s.peer_answered && s.burst &&
                               s.burst_elapsed_ms < static_cast<std::uint64_t>(s.burst_duration_ms);
    const bool fast_spray = s.spraying && s.elapsed_ms < 6000;
    if (s.burst && !burst_running && !s.media_recent && !s.peer_answered) {
        step.clear_burst = true;
        step.delay_ms = fast_spray ? 20 : s.probe_interval_ms;
    } else if (s.media_recent) {
        step.delay_ms = 1000;
    } else if (burst_running) {
        step.delay_ms = s.burst_interval_ms;
    } else if (fast_spray) {
        step.delay_ms = 20;
    } else {
        step.delay_ms = s.probe_interval_ms;
    }
    return step;
}

std::unique_ptr<UdpReceiver> UdpReceiver::open(asio::io_context& io, std::uint16_t port) {
    net::net_startup();
    auto r = std::make_unique<UdpReceiver>(Passkey{}, io);
    auto fail = [&](const char* op, const std::error_code& ec) {
        spdlog::error("UdpReceiver: {} failed on port {}: {}", op, port, net::socket_error_text(ec.value()));
        return nullptr;
    };
    std::error_code ec;
    r->socket_.open(asio::ip::udp::v4(), ec);
    if (ec) return fail("open", ec);
    r->socket_.bind(Endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return fail("bind", ec);
    const int effective = net::set_receive_buffer(r->socket_.native_handle(), kSocketReceiveBuffer);
    if (effective < 0) return fail("set_option", std::error_code(net::last_socket_error(), std::system_category()));
    // Read back from the socket, because a requested port of 0 leaves the choice to the system.
    const std::uint16_t bound = r->local_port();
    // The system may grant less than asked (net.core.rmem_max), so say what we got.
    spdlog::info("UdpReceiver: receive buffer {} bytes on port {} (asked {})", effective, bound, kSocketReceiveBuffer);
    net::disable_icmp_reset_reports(r->socket_.native_handle());
    spdlog::debug("UdpReceiver: SIO_UDP_CONNRESET disabled on port {}", bound);
    spdlog::info("UdpReceiver: bound to port {}", bound);
    return r;
}

UdpReceiver::UdpReceiver(Passkey, asio::io_context& io)
    : io_(io), socket_(io), strand_(asio::make_strand(io)) {}

UdpReceiver::~UdpReceiver() {
    // Returns early if the receive loop never ran, which is why the probe loop, timer and socket
    // are dealt with again below.
    stop();
    // A probe loop may run without the receive loop (it can start first).
    probe_loop_active_.store(false);
    {
        std::lock_guard lock(timer_mutex_);
        if (probe_timer_) probe_timer_->cancel();
    }
    // Completions still queued on the network threads refer to this object:
    // let them drain unless nobody runs the context any more.
    const auto deadline = clock::monotonic_us() + 2000000;
    // No lock is held while waiting, since a finishing handler needs the socket mutex itself. The
    // wait ends when the count reaches zero, the context is stopped or two seconds have passed.
    while (pending_handlers_.load(std::memory_order_acquire) > 0 && !io_.stopped() &&
           clock::monotonic_us() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::unique_lock lock(socket_mutex_);
    std::error_code ec;
    socket_.close(ec);
}

std::uint16_t UdpReceiver::local_port() const {
    std::shared_lock lock(socket_mutex_);
    std::error_code ec;
    const auto ep = socket_.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void UdpReceiver::set_media_sink(MediaSink sink) { media_sink_ = std::move(sink); }

void UdpReceiver::set_control_handler(ControlHandler handler) {
    std::lock_guard lock(control_mutex_);
    control_handler_ = std::move(handler);
}

void UdpReceiver::start() {
    // The exchange lets one caller through, so a second start() cannot post a second receive on
    // the same buffers.
    if (stopped_.load() || running_.exchange(true)) return;
    spdlog::info("UdpReceiver: starting async receive loop");
    std::shared_lock lock(socket_mutex_);
    start_receive();
}

// Expects the socket mutex (shared) to be held.
void UdpReceiver::start_receive() {
    // This check ends the loop: after stop() a late completion gets here and posts nothing.
    if (!running_.load(std::memory_order_acquire) || !socket_.is_open()) return;
    const int idx = buffer_index_;
    // Counted before the receive is posted and released as the last act of its completion,
    // cancelled ones included, so zero means no completion will touch the object.
    pending_handlers_.fetch_add(1, std::memory_order_acq_rel);
    socket_.async_receive_from(asio::buffer(buffers_[idx]), senders_[idx],
                               asio::bind_executor(strand_, [this](const std::error_code& ec, std::size_t n) {
                                   handle_receive(ec, n);
                                   pending_handlers_.fetch_sub(1, std::memory_order_acq_rel);
                               }));
}

void UdpReceiver::handle_receive(const std::error_code& ec, std::size_t n) {
    // The handlers run one at a time on the strand. The datagram that woke us
    // is sorted first, then whatever queued behind it, and only then is the
    // next receive posted, so datagrams are sorted in their arrival order.
    const int idx = buffer_index_;
    // Flipping between 0 and 1 gives the next posted receive the other buffer and sender slot.
    buffer_index_ = idx ^ 1;
    on_datagram(ec, buffers_[idx].data(), ec ? 0 : n, senders_[idx]);
    if (!ec) drain_queued();
    std::shared_lock lock(socket_mutex_);
    // Also reached after an error, so a failed receive does not end the loop while the socket
    // stays open.
    start_receive();
}

// Takes up to 4 rounds of 16, or 64 datagrams, per wake-up. With 20 queued, the first round takes
// 16 and the second 4; a short batch means the queue is empty, so it returns.
void UdpReceiver::drain_queued() {
    // A few batches at most, so one busy socket does not hold a network thread.
    constexpr int kRounds = 4;
    std::array<net::DatagramSlot, kDrainBatch> slots;
    for (int round = 0; round < kRounds && running(); ++round) {
        for (int i = 0; i < kDrainBatch; ++i) {
            slots[i].data = drain_buffers_[i].data();
            slots[i].capacity = drain_buffers_[i].size();
            slots[i].length = 0;
        }
        int got;
        {
            // Held for the system call alone. Dispatching under it would deadlock a sink or
            // handler that calls stop(), which wants the mutex exclusively.
            std::shared_lock lock(socket_mutex_);
            if (!socket_.is_open()) return;
            got = net::receive_datagrams(socket_.native_handle(), slots.data(), kDrainBatch);
        }
        if (got < 0) {
            const int code = net::last_socket_error();
            // The sender argument is only a filler here, as the error branch does not look at it.
            on_datagram(std::error_code(code, std::system_category()), nullptr, 0, senders_[0]);
            return;
        }
        for (int i = 0; i < got; ++i) {
            const Endpoint from(asio::ip::address_v4(ntohl(slots[i].from.sin_addr.s_addr)), ntohs(slots[i].from.sin_port));
            // The data points into the drain buffers, which the next round overwrites, so a sink
            // must copy what it wants to keep.
            on_datagram({}, slots[i].data, slots[i].length, from);
        }
        if (got < kDrainBatch) return;
    }
}

// The order of the tests decides what a datagram is: control magic first, then probe reply, then
// the minimum media size, and whatever is left counts as media. The length is checked before each
// look at the bytes.
void UdpReceiver::on_datagram(const std::error_code& ec, const std::uint8_t* data, std::size_t n,
                              const Endpoint& sender) {
    if (ec) {
        if (ec == asio::error::operation_aborted || net::is_operation_aborted(ec.value())) return;
        if (net::is_connection_reset(ec.value())) {
            spdlog::debug("UdpReceiver: WSAECONNRESET (stale ICMP) - resuming");
        } else {
            spdlog::warn("UdpReceiver: recv error: {}", net::socket_error_text(ec.value()));
        }
        return;
    }

    if (n >= 4 && std::memcmp(data, kControlMagic, 4) == 0) {
        ControlHandler handler;
        {
            std::lock_guard lock(control_mutex_);
            // Copied so that the call runs without the mutex and the handler may itself install
            // another one.
            handler = control_handler_;
        }
        // A handler that returns false declines the datagram, which then goes through the
        // remaining tests.
        if (handler && handler(data, n)) return;
    }

    // The stored frame reaches full size only once a token is set; until then no datagram is taken
    // for a probe reply. The +4 skips the magic and passes the token.
    if (probe_frame_len_ == kProbeFrameSize && n == kProbeFrameSize) {
        switch (classify_probe_reply(data, n, probe_frame_.data() + 4)) {
            case ProbeReply::Echo: on_peer_reply(sender, ReplyKind::Echo); return;
            case ProbeReply::Check: on_peer_reply(sender, ReplyKind::Check); return;
            case ProbeReply::None: break;
        }
    }

    if (n < kMediaHeaderSize) {
        runts_.fetch_add(1, std::memory_order_relaxed);
        spdlog::trace("UdpReceiver: runt packet ({} bytes), dropping", n);
        return;
    }

    {
        std::lock_guard lock(peer_mutex_);
        // Only the address is compared, so media from another port of the same host also counts as
        // recent. Port 0 means no peer is set.
        if (peer_.port() != 0 && sender.address() == peer_.address()) last_peer_media_us_ = now_us();
    }
    packets_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(n, std::memory_order_relaxed);
    if (media_sink_) media_sink_(data, n, sender);
}

// The running flag falls before the socket closes, so the completion that the close aborts finds
// it cleared and does not post again. A second call returns at the exchange.
void UdpReceiver::stop() {
    if (!running_.exchange(false)) return;
    stopped_.store(true);
    probe_loop_active_.store(false);
    {
        std::lock_guard lock(timer_mutex_);
        if (probe_timer_) probe_timer_->cancel();
    }
    {
        std::unique_lock lock(socket_mutex_);
        std::error_code ec;
        socket_.close(ec);
    }
    spdlog::info("UdpReceiver: stopped (pkts={}, bytes={})", packets(), bytes());
}

bool UdpReceiver::direct_path_recent() const {
    const std::uint64_t last = last_echo_us_.load(std::memory_order_acquire);
    if (last == 0) return false;
    const std::uint64_t now = now_us();
    // A timestamp ahead of now counts as recent, because the unsigned difference would wrap to a
    // huge value. An echo exactly 5000000 us old still passes; one microsecond more fails.
    return now < last || now - last <= kKeepaliveWindowUs;
}

bool UdpReceiver::send_to_peer(const std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length == 0 || !direct_path_recent()) return false;
    Endpoint peer;
    {
        std::lock_guard lock(peer_mutex_);
        // Copied out so that the peer mutex is not held during the send.
        peer = peer_;
    }
    if (peer.port() == 0) return false;
    return send_raw(peer, data, length);
}

bool UdpReceiver::send_raw(const Endpoint& to, const std::uint8_t* data, std::size_t length) {
    std::shared_lock lock(socket_mutex_);
    return send_raw_from(socket_, to, data, length);
}

bool UdpReceiver::send_raw_from(asio::ip::udp::socket& socket, const Endpoint& to, const std::uint8_t* data,
                                std::size_t length) {
    // The IPv4 test must precede the copy below, which reads the endpoint as a sockaddr_in.
    if (!socket.is_open() || !to.address().is_v4()) return false;
    sockaddr_in sa{};
    std::memcpy(&sa, to.data(), sizeof sa);
    // Anything but the full length, errors included, is reported as failure.
    return net::send_datagram(socket.native_handle(), data, length, sa) == static_cast<long>(length);
}

UdpReceiver::PeerState UdpReceiver::peer_state() const {
    PeerState s;
    // Keeps the peer fields consistent with each other; the atomics are loaded one by one and may
    // change between loads.
    std::lock_guard lock(peer_mutex_);
    s.peer = peer_;
    s.agent_profile = agent_profile_;
    s.peer_public = peer_public_;
    s.spray = spray_;
    s.observed_mapping = observed_mapping_;
    s.peer_answered = peer_answered_;
    s.predicted_ports = predicted_ports_;
    s.probe_cursor = probe_cursor_;
    s.last_peer_media_us = last_peer_media_us_;
    s.last_echo_us = last_echo_us_.load();
    s.probe_interval_ms = probe_interval_ms_.load();
    s.probe_loop_active = probe_loop_active_.load();
    s.burst = burst_.load();
    return s;
}

ProbeRttTracker UdpReceiver::rtt_tracker() const {
    std::lock_guard lock(rtt_mutex_);
    return rtt_;
}

void UdpReceiver::pause_ms(int ms) {
    if (pause_) {
        pause_(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace tw
