// Launcher::tcp_handshake and its attempts: the control connection is opened,
// authenticated and keyed on the main thread, which drives the session's I/O
// context itself in short slices until the network threads exist.
#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/log_text.h"
#include "platform/clock/clock.h"
#include "session/control_messages.h"
#include "session/direct_control_grant.h"
#include "session/launcher.h"

namespace tw {

namespace {

// Negative settings become 0 before the cast to unsigned; without the clamp, -5 would wrap to a
// deadline far in the future. 15000 ms gives 15000000 us.
std::uint64_t ms_to_us(std::int64_t ms) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms)) * 1000u; }

// Searching backwards from position 0 can match only at the start, so the rest of the text is
// never scanned.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Drives io_ on the calling thread until a handler sets done, the deadline passes or the launcher
// is cancelled. The caller's handlers write to its locals by reference, so the operation must be
// over before this returns; on the false path cancel has to end it, because the final run blocks
// while work is pending.
bool Launcher::wait_for(const bool& done, std::uint64_t deadline_us, const std::function<void()>& cancel) {
    // At least 1 ms, since a slice of 0 would turn the loop into a busy spin.
    const auto slice = std::chrono::milliseconds(std::max<std::int64_t>(1, handshake_settings_.io_slice_ms));
    for (;;) {
        // Tested before the deadline, so an operation that completed during the last slice still
        // counts as finished.
        if (done) {
            io_.restart();
            return true;
        }
        if (now_us() >= deadline_us || is_cancelled()) break;
        // An io_context that ran out of work stays stopped, and run_for would then return at once
        // without running newly started operations.
        io_.restart();
        io_.run_for(slice);
    }
    if (cancel) cancel();
    // Let the cancelled operation's handler run; nothing else is pending while we handshake.
    io_.restart();
    // The aborted handler may set done here, but the result stays false: callers tell a timeout or
    // cancellation from a completed operation by it.
    io_.run();
    return false;
}

// Returns false as soon as cancellation is seen, true once the pause is over. It does not run io_,
// so no operation may depend on progress meanwhile. A pause of 0 or less returns true without
// asking for cancellation.
bool Launcher::sleep_cancellable(std::int64_t ms, std::int64_t step_ms) {
    // Measured against the end time so many short steps do not add up to a longer pause.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const auto step = std::chrono::milliseconds(std::max<std::int64_t>(1, step_ms));
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        if (is_cancelled()) return false;
        // The last step is cut to what remains: 400 ms in steps of 150 sleeps about 150, 150 and
        // 100.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
    }
    return true;
}

// Turns an exception from any step into a plain false. The stored failure record is not written on
// this path, so it keeps what it held before.
bool Launcher::tcp_handshake(ConnectionParams& params) {
    try {
        return tcp_handshake_steps(params);
    } catch (const std::exception& e) {
        spdlog::error("Launcher: TCP handshake exception: {}", escape_log_text(e.what()));
    } catch (...) {
        spdlog::error("Launcher: TCP handshake exception: {}", "unknown");
    }
    return false;
}

// Resolves the name once, lets run_handshake_attempts call back into handshake_attempt with those
// addresses, and stores keys and capabilities only after a valid session_ready. The failure record
// is written just for failed attempts, not for a failed lookup or a rejected grant.
bool Launcher::tcp_handshake_steps(ConnectionParams& params) {
    const HandshakeSettings& s = handshake_settings_;
    // The overrides for host and port apply independently. handshake_attempt repeats the same
    // choice for its log lines, so both places must change together.
    const std::string host = params.control_host.empty() ? params.host : params.control_host;
    const std::uint16_t port = params.relay_port != 0 ? params.relay_port : params.control_port;

    control_socket_ = std::make_shared<Socket>(io_);
    asio::ip::tcp::resolver resolver(io_);

    bool resolved = false;
    std::error_code resolve_error;
    asio::ip::tcp::resolver::results_type results;
    resolver.async_resolve(host, std::to_string(port),
                           [&](const std::error_code& ec, asio::ip::tcp::resolver::results_type r) {
                               resolve_error = ec;
                               results = std::move(r);
                               resolved = true;
                           });
    const bool answered = wait_for(resolved, now_us() + ms_to_us(s.resolve_wait_ms), [&] { resolver.cancel(); });
    // Cancellation also leaves answered false and is therefore logged as "timed out".
    if (!answered || resolve_error || results.empty()) {
        const std::string text = resolve_error ? resolve_error.message() : std::string("no address");
        spdlog::error("Launcher: DNS resolve {}:{} {} ({})", host, port, answered ? "failed" : "timed out", text);
        return false;
    }

    const bool configured = !params.control_host.empty() && params.relay_port != 0;
    // A loopback address alone does not mean a relay: it also needs an explicit control host and
    // relay port, or a relay known on that port. A configured relay that is not found still counts
    // as one, so it is reported as a relay failure and not dialed directly.
    const bool via_relay = is_local_control_host(host) && (configured || relay.status(port).found);
    if (via_relay) spdlog::info("Launcher: control via the relay proxy {}:{} (8 s per attempt)", host, port);

    // Taken after the lookup, so the start time given to the attempt runner excludes name
    // resolution.
    const std::uint64_t start_us = now_us();
    const std::int64_t attempt_ms = via_relay ? s.attempt_relay_ms : s.attempt_direct_ms;
    std::string ready_reply;

    // The hooks capture locals of this function by reference and are valid only while it runs.
    HandshakeAttemptHooks hooks;
    // Asks for the status anew on each call, so a relay that ended between two attempts is noticed
    // before it is dialed again.
    hooks.relay_check = [&] { return relay_failure_class(relay.status(port)); };
    hooks.attempt = [&]() -> HandshakeFailure {
        const std::uint64_t began = now_us();
        std::string reply;
        bool connected = false;
        const AttemptOutcome outcome = handshake_attempt(results, params, via_relay, attempt_ms, reply, connected);
        if (outcome == AttemptOutcome::Ready) {
            ready_reply = std::move(reply);
            return HandshakeFailure::Ok;
        }
        std::error_code ignored;
        // Ends the failed connection before any pause; the next attempt creates its own socket. An
        // error here changes nothing, as the socket may already be closed.
        control_socket_->close(ignored);
        const RelayStatus status = via_relay ? relay.status(port) : RelayStatus{};
        // For a relay, the duration separates a line dropped at once (refused) from one held for
        // long first (timeout).
        const auto lasted_ms = static_cast<std::int64_t>((now_us() - began) / 1000);
        return classify_attempt(outcome, via_relay, status, connected, lasted_ms, s);
    };
    hooks.cancelled = [this] { return is_cancelled(); };
    hooks.on_retry = [](std::int32_t attempt, HandshakeFailure kind, std::int64_t pause_ms) {
        spdlog::warn("Launcher: handshake attempt {} failed ({}) - retrying in {} ms", attempt,
                     handshake_failure_name(kind), pause_ms);
    };
    hooks.on_skip = [](std::int32_t attempt, HandshakeFailure kind) {
        spdlog::warn("Launcher: handshake attempt {} skipped ({}) - the relay proxy is no longer usable; not dialing it",
                     attempt, handshake_failure_name(kind));
    };

    const HandshakeRunResult run = run_handshake_attempts(via_relay, start_us, s, hooks);

    if (!run.ok) {
        // With no attempt made there is no failure class to record. A cancellation during an
        // attempt goes on below and is recorded.
        if (run.cancelled && run.attempts == 0) {
            spdlog::warn("Launcher: handshake cancelled before the first attempt");
            return false;
        }
        HandshakeFailureInfo info;
        info.kind = run.failure;
        // This is the address actually dialed, so for a relay it names the proxy and not the
        // agent.
        info.endpoint = endpoint_text(host, port);
        info.session_status = via_relay ? relay.status(port).session_status : std::string();
        info.attempts = run.attempts;
        info.elapsed_ms = run.elapsed_ms;
        info.summary = handshake_failure_text(info);
        {
            LastHandshakeFailure& last = last_handshake_failure();
            // The record is shared, so the copy is made under its mutex; the text was built
            // beforehand to keep the lock short.
            std::lock_guard<std::mutex> lock(last.mutex);
            last.info = info;
        }
        spdlog::error("Launcher: {}", info.summary);
        return false;
    }

    SessionGrant grant;
    // Runs after the retry loop: an unusable grant ends the handshake without another attempt. The
    // keys below stay untouched in that case.
    if (!read_session_ready(ready_reply, params, grant)) return false;
    video_key_ = std::move(grant.video_key);
    audio_key_ = std::move(grant.audio_key);
    input_key_ = std::move(grant.input_key);
    effective_caps_ = grant.effective_caps;
    link_epoch_ = grant.link_epoch;
    // Must stay the last store. A thread that reads true with acquire order also sees the keys,
    // capabilities and epoch written above.
    control_open_.store(true, std::memory_order_release);
    return true;
}

// Picks the address the agent is told for UDP: the TCP connection's own local address, unless that
// is loopback, then the routed one. If the probe finds nothing better, the loopback address or an
// empty string is returned.
std::string Launcher::local_udp_ip(Socket& socket) {
    std::string text;
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (!ec) text = local.address().to_string();
    if (!text.empty() && !starts_with(text, "127.") && text != "::1") return text;

    // Bound to loopback (a local relay) or unknown: ask the routing table which
    // address would reach the internet. A connected UDP socket sends nothing.
    asio::ip::udp::socket probe(io_);
    probe.open(asio::ip::udp::v4(), ec);
    if (ec) return text;
    const asio::ip::address_v4 resolver_ip = asio::ip::make_address_v4(handshake_settings_.local_address_probe_ip, ec);
    // Connecting makes the system choose a source address, which local_endpoint then reveals. The
    // probe is IPv4 only.
    if (!ec) probe.connect(asio::ip::udp::endpoint(resolver_ip, 53), ec);
    if (!ec) {
        const auto routed = probe.local_endpoint(ec);
        if (!ec) {
            const std::string routed_text = routed.address().to_string();
            if (!routed_text.empty() && !starts_with(routed_text, "127.")) text = routed_text;
        }
    }
    std::error_code ignored;
    probe.close(ignored);
    return text;
}

// One attempt: connect, send the auth line, read one reply line, all against a single deadline.
// connected stays true when a later step fails, which the caller needs for classification; reply
// is filled only from a complete line.
AttemptOutcome Launcher::handshake_attempt(const asio::ip::tcp::resolver::results_type& results,
                                           const ConnectionParams& params, bool via_relay, std::int64_t timeout_ms,
                                           std::string& reply, bool& connected) {
    const HandshakeSettings& s = handshake_settings_;
    connected = false;
    const std::uint64_t deadline = now_us() + ms_to_us(timeout_ms);
    reply.clear();
    const std::string host = params.control_host.empty() ? params.host : params.control_host;
    const std::uint16_t port = params.relay_port != 0 ? params.relay_port : params.control_port;

    for (int try_number = 1;; ++try_number) {
        if (is_cancelled()) return AttemptOutcome::Cancelled;
        // A timed-out try closes its socket, so each try starts with a new one.
        control_socket_ = std::make_shared<Socket>(io_);
        const std::shared_ptr<Socket> socket = control_socket_;
        bool done = false;
        std::error_code connect_error;
        asio::async_connect(*socket, results, [&](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
            connect_error = ec;
            done = true;
        });
        // A try never outlives the attempt: with 1 s tries and 0.5 s left, it gets 0.5 s.
        const std::uint64_t try_deadline = std::min(now_us() + ms_to_us(s.connect_try_ms), deadline);
        // Closing (not just cancelling) stops the connect from moving on to the next address.
        const bool finished = wait_for(done, try_deadline, [&] {
            std::error_code ignored;
            socket->close(ignored);
        });
        if (finished && !connect_error) break;
        if (is_cancelled()) return AttemptOutcome::Cancelled;
        const std::string text = finished ? connect_error.message() : std::string("timed out");
        // A relay gets one dial per attempt, and a dial that times out counts as failed too.
        // Whether to dial again is left to the attempt runner.
        if (via_relay) {
            spdlog::warn("Launcher: relay proxy {}:{} refused the control dial ({})", host, port, text);
            return AttemptOutcome::Failed;
        }
        // Pauses only if time remains afterwards; otherwise the attempt ends now instead of
        // sleeping up to its deadline.
        if (now_us() + ms_to_us(s.connect_pause_ms) < deadline) {
            spdlog::warn("Launcher: TCP connect try {} to {}:{} failed: {} - retrying in {} ms", try_number, host, port,
                         text, s.connect_pause_ms);
            // The result can be ignored because the loop head checks for cancellation again.
            sleep_cancellable(s.connect_pause_ms, s.connect_pause_step_ms);
            continue;
        }
        spdlog::error("Launcher: cannot reach {}:{} ({}) - the control port is closed or filtered", host, port, text);
        return AttemptOutcome::TimedOut;
    }

    connected = true;
    Socket& socket = *control_socket_;
    {
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }

    AuthRequest auth;
    auth.bitrate_kbps = params.bitrate_kbps;
    // Direct control is added to the flags the caller asked for: 4 | 8 gives 12, and 4 stays 4
    // when it is switched off.
    auth.caps = params.flags | direct_control_caps();
    auth.codec = params.codec;
    auth.fps = params.fps;
    auth.height = params.height;
    auth.token = params.token;
    auth.udp_ip = local_udp_ip(socket);
    auth.width = params.width;
    if (!auth.udp_ip.empty()) {
        spdlog::info("Launcher: local UDP IP = {} (will be sent to agent)", auth.udp_ip);
    } else {
        spdlog::warn("Launcher: no routable local UDP IP — the agent falls back to the TCP peer address");
    }

    // The relay's hello must come before the auth line, each ended by a newline. asio::buffer only
    // refers to this string, so it has to live until the write handler has run.
    std::string payload;
    if (via_relay) {
        const std::string hello = relay.hello_line(port);
        if (!hello.empty()) payload.append(hello).append("\n");
    }
    payload.append(auth_message(auth)).append("\n");

    // Cancelling makes the pending handler complete with an error, which lets the drain in
    // wait_for return. The socket itself is closed by the attempt hook.
    const auto cancel_io = [&socket] {
        std::error_code ignored;
        socket.cancel(ignored);
    };
    // Cancellation goes first, because wait_for returns false for it just as for a timeout.
    const auto failure_outcome = [this](bool finished) {
        if (is_cancelled()) return AttemptOutcome::Cancelled;
        return finished ? AttemptOutcome::Failed : AttemptOutcome::TimedOut;
    };

    bool written = false;
    std::error_code write_error;
    asio::async_write(socket, asio::buffer(payload), [&](const std::error_code& ec, std::size_t) {
        write_error = ec;
        written = true;
    });
    const bool write_finished = wait_for(written, deadline, cancel_io);
    if (write_finished && !write_error) {
        spdlog::debug("Launcher: sent auth message");
    } else {
        spdlog::error("Launcher: auth write {} ({})", write_finished ? "failed" : "timed out", write_error.message());
        return failure_outcome(write_finished);
    }

    // The size limit bounds the reply: a line that fills the buffer without a newline ends the
    // read with an error, not with a truncated reply.
    asio::streambuf buffer(kMaxReplyBytes);
    bool read_done = false;
    std::error_code read_error;
    std::size_t line_length = 0;
    asio::async_read_until(socket, buffer, '\n', [&](const std::error_code& ec, std::size_t n) {
        read_error = ec;
        line_length = n;
        read_done = true;
    });
    const bool read_finished = wait_for(read_done, deadline, cancel_io);
    if (!read_finished || read_error) {
        spdlog::error("Launcher: handshake read {} ({})", read_finished ? "failed" : "timed out", read_error.message());
        return failure_outcome(read_finished);
    }

    const auto begin = asio::buffers_begin(buffer.data());
    // line_length includes the newline, so a reply of "abc" and a newline reports 4 and 3 bytes
    // are kept.
    reply.assign(begin, begin + static_cast<std::ptrdiff_t>(line_length > 0 ? line_length - 1 : 0));
    return classify_reply(reply);
}

}  // namespace tw
