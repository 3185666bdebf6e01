// The control relay's listener, its registry by port, the accept loop and the
// hello phase of every local connection.
#include "connectivity/relay_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <unordered_map>

#include "connectivity/relay_hello.h"
#include "connectivity/relay_log.h"
#include "connectivity/relay_shared.h"
#include "platform/clock/clock.h"

namespace tw {
namespace {

// Accepts TCP connections on loopback, makes each one prove itself with a hello line, and passes
// the admitted sockets to relay_client_session. RelayProxy::start creates the listener and the
// Shared state, registers that state by port and launches a detached accept thread, which in turn
// starts one detached thread per connection. The threads hold Shared by shared_ptr and are not
// joined, so they may outlive the handle. Shutdown therefore works by order: first a flag is set,
// then the accept loop is woken, then the clients' sockets are shut down. The listener, the
// pending connections, the clients and the status texts each have a mutex of their own.
struct RelayRegistry {
    std::mutex mutex;
    // Weak, so an entry does not keep a relay alive: once its handle and threads are gone, a
    // lookup gets null.
    std::unordered_map<std::uint16_t, std::weak_ptr<RelayProxy::Shared>> relays;
};

// Never destroyed: detached relay threads and the exit path may look at it late.
RelayRegistry& relay_registry() {
    static auto* registry = new RelayRegistry();
    return *registry;
}

bool socket_layer_ready() {
    // Runs once per process and the result is kept, so after a failure every later start fails as
    // well.
    static const bool ready = net::net_startup();
    return ready;
}

// Port 0 asks the system to pick a free port when this address is bound.
sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

std::string relay_socket_error_text(int code) { return net::socket_error_text(code); }

int relay_wait_readable(RelaySocket sock, int timeout_ms) {
    if (sock == kInvalidRelaySocket) return -1;
    // A negative time-out is raised to 0. relay_read_hello takes a negative result as an error and
    // 0 as nothing to read yet.
    return net::wait_socket(sock, 1, std::max(0, timeout_ms));
}

void relay_close_socket(RelaySocket sock) {
    if (sock != kInvalidRelaySocket) ::close(sock);
}

void relay_shutdown_socket(RelaySocket sock) {
    // Shutdown wakes a thread blocked on the socket but keeps the descriptor number reserved, so
    // the thread that owns it can still close it without hitting a reused number.
    if (sock != kInvalidRelaySocket) ::shutdown(sock, SHUT_RDWR);
}

// ---- shared state ----

std::shared_ptr<std::atomic<bool>> RelayProxy::Shared::add_pending() {
    // The flag turns true when the connection must give way to a newer one. The same pointer is
    // its key in the pending list.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    bool evicted = false;
    {
        std::lock_guard lock(pending_mutex);
        if (pending.size() >= kMaxPendingConnections) {
            // The front is the oldest connection. It is only told to leave here; its own thread
            // sees the flag in relay_read_hello and closes the socket.
            pending.front()->store(true);
            pending.pop_front();
            evicted = true;
        }
        pending.push_back(flag);
    }
    // Logged after the lock is released, so other threads do not wait for the log.
    if (evicted) {
        relay_log(kRelayLogWarn,
                  "RelayProxy: too many unauthenticated local connections - the oldest one is dropped");
    }
    return flag;
}

void RelayProxy::Shared::remove_pending(const std::shared_ptr<std::atomic<bool>>& flag) {
    std::lock_guard lock(pending_mutex);
    const auto it = std::find(pending.begin(), pending.end(), flag);
    // An evicted connection was already taken off the list by add_pending, so finding nothing is
    // normal.
    if (it != pending.end()) pending.erase(it);
}

void RelayProxy::Shared::shutdown_clients() {
    std::lock_guard lock(clients_mutex);
    // Raised under the lock that relay_client_thread holds while it reads the number, so a client
    // admitted earlier carries an older generation.
    generation.fetch_add(1);
    for (RelaySocket sock : clients) relay_shutdown_socket(sock);
    const RelaySocket current = current_client.load();
    // The current client may be missing from the list; it is shut down separately only then, so no
    // socket is handled twice.
    if (current != kInvalidRelaySocket && std::find(clients.begin(), clients.end(), current) == clients.end()) {
        relay_shutdown_socket(current);
    }
}

void RelayProxy::Shared::wake_accept_loop() {
    // The connect is started under the lock, while the listener surely is
    // ours, but never waited for there: a full backlog must not stall the lock.
    RelaySocket waker = kInvalidRelaySocket;
    {
        std::lock_guard lock(listener_mutex);
        // With the listener closed there is no accept call to wake, and the port may already
        // belong to someone else.
        if (listener == kInvalidRelaySocket || port == 0) return;
        waker = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (waker == kInvalidRelaySocket) return;
        const sockaddr_in addr = loopback_address(port);
        if (::connect(waker, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
            relay_close_socket(waker);
            return;
        }
    }
    // Closing a connection still in progress would withdraw it before the
    // accept loop sees it; give loopback a moment to complete it.
    pollfd p{waker, POLLOUT, 0};
    ::poll(&p, 1, 2 * kRelayPollMs);
    // The connection carries no data; its arrival alone makes the blocking accept4 return. Callers
    // must clear running or set aborted beforehand, or the loop would take it for an ordinary
    // client.
    relay_close_socket(waker);
}

void RelayProxy::Shared::close_listener() {
    std::lock_guard lock(listener_mutex);
    if (listener != kInvalidRelaySocket) {
        relay_close_socket(listener);
        // Cleared under the lock, so a second call does nothing and wake_accept_loop cannot
        // connect to a port that was given up.
        listener = kInvalidRelaySocket;
    }
}

void RelayProxy::Shared::pause(std::int32_t ms, std::int32_t step_ms) {
    // The hook stands in for the whole wait, with no slices and no check for a stop.
    if (pause_hook) {
        pause_hook(ms);
        return;
    }
    // A step of 0 would never advance the loop below.
    const std::int32_t step = std::max<std::int32_t>(1, step_ms);
    // A pause of 250 ms in steps of 100 sleeps 100, 100 and 50. The relay is checked before each
    // slice, so a stop is noticed after one slice at most.
    for (std::int32_t slept = 0; slept < ms && usable(); slept += step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step, ms - slept)));
    }
}

void RelayProxy::Shared::abort_relay() {
    // Set first, so that both the woken accept loop and a client about to be admitted find the
    // relay unusable.
    aborted.store(true);
    wake_accept_loop();
    shutdown_clients();
}

// ---- handle ----

RelayProxy::~RelayProxy() {
    stop();
    // Must come before the reset, because it compares the registry entry with shared_.
    unregister();
    shared_.reset();
}

bool RelayProxy::start(std::shared_ptr<RelayChannel> channel, const std::string& account_token,
                       const std::string& session_id) {
    // stop() leaves shared_ set, so a stopped handle cannot be started again. A failed start
    // leaves it empty and may be repeated.
    if (!channel || account_token.empty() || session_id.empty() || shared_) return false;
    if (!socket_layer_ready()) {
        relay_log(kRelayLogError, "RelayProxy: the socket layer could not be initialised");
        return false;
    }
    // Until the descriptor is stored in Shared, every failure path has to close it by hand.
    const RelaySocket listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener == kInvalidRelaySocket) {
        relay_log(kRelayLogError, "RelayProxy: socket failed: %s", relay_socket_error_text(errno).c_str());
        return false;
    }
    const sockaddr_in addr = loopback_address(0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, kListenBacklog) != 0) {
        relay_log(kRelayLogError, "RelayProxy: bind/listen failed: %s", relay_socket_error_text(errno).c_str());
        relay_close_socket(listener);
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        relay_log(kRelayLogError, "RelayProxy: getsockname failed: %s", relay_socket_error_text(errno).c_str());
        relay_close_socket(listener);
        return false;
    }
    const std::uint16_t port = ntohs(bound.sin_port);

    auto shared = std::make_shared<Shared>();
    shared->channel = std::move(channel);
    shared->account_token = account_token;
    shared->session_id = session_id;
    // Each start makes a new token, so a hello line from an earlier relay does not open this one.
    shared->hello_line = std::string(kHelloPrefix) + make_hello_token();
    shared->pause_hook = pause_hook_;

    port_ = port;
    {
        std::lock_guard lock(shared->listener_mutex);
        shared->listener = listener;
        shared->port = port;
    }
    stopped_.store(false);
    shared_ = shared;
    // Set before the thread exists, because the accept loop clears it when it ends; setting it
    // later could overwrite that.
    shared->listening.store(true);
    {
        RelayRegistry& registry = relay_registry();
        std::lock_guard lock(registry.mutex);
        // Replaces any entry left by an older relay that once had this port.
        registry.relays[port] = shared;
    }

    // Counted before the launch, since the thread subtracts itself at its end and could otherwise
    // finish before it was counted.
    shared->active_threads.fetch_add(1);
    try {
        std::thread(relay_accept_loop, shared).detach();
    } catch (const std::exception& e) {
        shared->active_threads.fetch_sub(1);
        shared->running.store(false);
        shared->listening.store(false);
        shared->close_listener();
        // Needs both port_ and shared_, so it runs before they are reset.
        unregister();
        shared_.reset();
        stopped_.store(true);
        port_ = 0;
        relay_log(kRelayLogError, "RelayProxy: cannot spawn the accept thread: %s", e.what());
        return false;
    }
    relay_log(kRelayLogInfo, "RelayProxy: control relay on 127.0.0.1:%u", static_cast<unsigned>(port));
    return true;
}

void RelayProxy::stop() {
    // The exchange lets one caller through, even when two threads stop the relay at once.
    if (!shared_ || stopped_.exchange(true)) return;
    shared_->running.store(false);
    shared_->wake_accept_loop();
    shared_->shutdown_clients();
    relay_log(kRelayLogDebug, "RelayProxy: stopped");
}

std::shared_ptr<RelayProxy::Shared> RelayProxy::find_shared(std::uint16_t port) {
    if (port == 0) return nullptr;
    RelayRegistry& registry = relay_registry();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.relays.find(port);
    if (it == registry.relays.end()) return nullptr;
    // The caller gets a strong reference, so the state stays alive while it is read, after the
    // registry lock is released.
    return it->second.lock();
}

// The accept loop closes the listener before the handle goes, so the system may give port 40000,
// say, to a second relay while the first handle still exists. Erasing by port alone would then
// remove the second relay's entry.
void RelayProxy::unregister() {
    if (port_ == 0) return;
    RelayRegistry& registry = relay_registry();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.relays.find(port_);
    if (it == registry.relays.end()) return;
    // A newer relay that took over the port keeps its entry.
    const auto current = it->second.lock();
    if (!current || current == shared_) registry.relays.erase(it);
}

std::string RelayProxy::hello_line_for_port(std::uint16_t port) {
    const auto shared = find_shared(port);
    return shared ? shared->hello_line : std::string();
}

RelayProxy::Status RelayProxy::status_for_port(std::uint16_t port) {
    Status status;
    const auto shared = find_shared(port);
    if (!shared) return status;
    status.found = true;
    status.session_ended = shared->session_ended.load();
    status.aborted = shared->aborted.load();
    // Uses the copy of aborted read just above, so one snapshot never shows a relay both healthy
    // and aborted. The other fields are read one after another and may belong to slightly
    // different moments.
    status.healthy = shared->running.load() && shared->listening.load() && !status.aborted;
    status.active_threads = shared->active_threads.load();
    {
        std::lock_guard lock(shared->clients_mutex);
        status.has_client = !shared->clients.empty();
    }
    {
        std::lock_guard lock(shared->status_mutex);
        status.session_status = shared->session_status;
        status.http_status = shared->http_status;
    }
    return status;
}

// ---- threads ----

void relay_accept_loop(std::shared_ptr<RelayProxy::Shared> shared) {
    relay_log(kRelayLogDebug, "RelayProxy: accept loop started");
    while (shared->usable()) {
        RelaySocket listener = kInvalidRelaySocket;
        {
            // The lock covers only the copy. Holding it during accept4 would block
            // wake_accept_loop, which needs the same lock to end that call.
            std::lock_guard lock(shared->listener_mutex);
            listener = shared->listener;
        }
        if (listener == kInvalidRelaySocket) break;
        const RelaySocket sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock != kInvalidRelaySocket) {
            // The connection is either the waker's or a client that arrived during shutdown; both
            // are dropped.
            if (!shared->usable()) {
                relay_close_socket(sock);
                break;
            }
            // Entered by the accept loop and not by the new thread, so the limit counts a
            // connection before its thread has run.
            auto flag = shared->add_pending();
            shared->active_threads.fetch_add(1);
            try {
                std::thread(relay_client_thread, shared, sock, flag).detach();
            } catch (const std::exception& e) {
                shared->active_threads.fetch_sub(1);
                shared->remove_pending(flag);
                // The thread would have owned the socket; since it never started, the loop closes
                // it.
                relay_close_socket(sock);
                relay_log(kRelayLogWarn, "RelayProxy: cannot spawn a control worker: %s", e.what());
            }
            continue;
        }
        // Saved at once, because later calls may change errno.
        const int error = errno;
        if (!shared->usable()) break;
        if (error == EINTR) continue;
        // These errors mean the listener itself is unusable, so trying again cannot help.
        if (error == EBADF || error == EINVAL || error == ENOTSOCK) break;
        relay_log(kRelayLogWarn, "RelayProxy: accept failed: %s", relay_socket_error_text(error).c_str());
        // Other failures, such as running out of descriptors, may pass. The wait keeps the loop
        // from spinning and flooding the log, and its slices let a stop cut it short.
        for (int i = 0; i < 2 && shared->running.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kRelayPollMs));
        }
    }
    shared->listening.store(false);
    shared->close_listener();
    relay_log(kRelayLogDebug, "RelayProxy: accept loop stopped");
    shared->active_threads.fetch_sub(1);
}

bool relay_read_hello(RelayProxy::Shared& shared, RelaySocket sock, const std::atomic<bool>& evicted) {
    // One deadline covers the whole line, so a peer that sends a byte now and then gains no extra
    // time.
    const std::uint64_t deadline_us = now_us() + static_cast<std::uint64_t>(kHelloTimeoutMs) * 1000u;
    HelloLineReader reader(shared.hello_line);
    const char* reason = nullptr;
    while (shared.running.load()) {
        if (shared.aborted.load()) return false;
        if (evicted.load()) {
            reason = "evicted by newer local connections";
            break;
        }
        const std::uint64_t now = now_us();
        const std::int64_t remaining_ms =
            now >= deadline_us ? 0 : static_cast<std::int64_t>((deadline_us - now) / 1000u);
        // The division rounds down, so less than a full millisecond left counts as expired.
        if (remaining_ms < 1) {
            reason = "no hello line in time";
            break;
        }
        // Waits in short slices, so that a stop, an abort or an eviction is noticed although the
        // peer sends nothing.
        const int ready = relay_wait_readable(sock, static_cast<int>(std::min<std::int64_t>(remaining_ms, kRelayPollMs)));
        if (ready < 0) {
            reason = "socket error";
            break;
        }
        if (ready == 0) continue;
        char byte = 0;
        // Reads one byte at a time so that nothing after the hello line is consumed; those bytes
        // belong to the session.
        const ssize_t n = ::recv(sock, &byte, 1, 0);
        if (n == 0) {
            reason = "closed before its hello line";
            break;
        }
        if (n < 0) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) continue;
            reason = "socket error";
            break;
        }
        const HelloLineReader::Step step = reader.feed(byte);
        if (step == HelloLineReader::Step::Accepted) return true;
        if (step == HelloLineReader::Step::Refused) {
            reason = reader.reason();
            break;
        }
    }
    // There is no reason text when the relay itself stopped, so the peer is not reported as
    // refused.
    if (reason) relay_log(kRelayLogWarn, "RelayProxy: refused a local connection on the control relay (%s)", reason);
    return false;
}

void relay_client_thread(std::shared_ptr<RelayProxy::Shared> shared, RelaySocket sock,
                         std::shared_ptr<std::atomic<bool>> evicted) {
    const bool accepted = relay_read_hello(*shared, sock, *evicted);
    // Done whatever the outcome, so an admitted client no longer takes up a pending place or risks
    // eviction.
    shared->remove_pending(evicted);
    bool admitted = false;
    std::uint64_t generation = 0;
    if (accepted) {
        std::lock_guard lock(shared->clients_mutex);
        // Checked under the lock that shutdown_clients takes after the stop or abort flag is set.
        // The client is therefore either on the list in time to be shut down, or finds the relay
        // unusable here.
        if (shared->usable()) {
            shared->clients.push_back(sock);
            shared->current_client.store(sock);
            generation = shared->generation.load();
            admitted = true;
        }
    }
    if (admitted) {
        relay_log(kRelayLogInfo, "RelayProxy: control client connected (fd=%llu)", fd_number(sock));
        // From here the session is responsible for the socket; only a connection that was not
        // admitted is closed by this function.
        relay_client_session(shared, sock, generation);
    } else {
        relay_close_socket(sock);
    }
    shared->active_threads.fetch_sub(1);
}

}  // namespace tw
