// One admitted local client of the control relay: its bytes go to the service
// chunk by chunk (the write pump, in the client thread), and the service's
// bytes for it come back by long poll (the backend reader, a thread of its own).
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>
#include <vector>

#include "common/log_text.h"
#include "connectivity/relay_log.h"
#include "connectivity/relay_shared.h"

namespace tw {
namespace {

using Shared = RelayProxy::Shared;

// Gives up the place of current client only if `sock` still holds it. With 9 current and 7
// leaving, the exchange fails and 9 stays. The copy is needed because a failed exchange writes the
// value it found into `expected`.
void clear_current_client(Shared& shared, RelaySocket sock) {
    RelaySocket expected = sock;
    shared.current_client.compare_exchange_strong(expected, kInvalidRelaySocket);
}

// The generation check ends a pump whose relay has moved on to another generation, even if the
// relay is usable again by then.
bool pump_may_go_on(const Shared& shared, std::uint64_t generation) {
    return shared.usable() && shared.generation.load() == generation;
}

// Sends one chunk; false when the pump must end. The control stream is
// line-framed, so a chunk is never dropped and never sent twice: when it
// cannot be delivered exactly once the client is closed, which the engine
// sees as the end of its control connection rather than as damaged lines.
bool send_chunk(Shared& shared, RelaySocket sock, std::uint64_t generation, std::string_view chunk) {
    std::int32_t backoff_ms = kBackoffStartMs;
    std::int32_t http_status = 0;
    for (int attempt = 1;; ++attempt) {
        http_status = 0;
        bool may_have_arrived = false;
        if (shared.channel->write(shared.account_token, shared.session_id, chunk, http_status, may_have_arrived)) {
            return true;
        }
        // A 409 is final for the session, so it is not retried. The status is stored before
        // session_ended is set, so a thread that sees the flag also finds the reason, and
        // status_mutex is free again before abort_relay() runs.
        if (http_status == 409) {
            relay_log(kRelayLogError,
                      "RelayProxy: control write rejected with 409 — session is no longer active; aborting relay");
            {
                std::lock_guard lock(shared.status_mutex);
                shared.http_status = 409;
            }
            shared.session_ended.store(true);
            shared.abort_relay();
            return false;
        }
        // Must come before the retry below: sending again is right only while the service cannot
        // already hold the bytes.
        if (may_have_arrived) {
            relay_log(kRelayLogError,
                      "RelayProxy: control_write got no answer (client fd %llu) — the service may hold the bytes; "
                      "closing the control client rather than risk repeating them",
                      fd_number(sock));
            return false;
        }
        // Checked before the pause, so the last attempt ends at once: a limit of 10 means 10
        // writes and 9 pauses.
        if (attempt >= kWriteAttemptLimit) {
            relay_log(kRelayLogError,
                      "RelayProxy: control_write failed after %d attempt(s) (client fd %llu, http=%d) — closing the "
                      "control client rather than drop bytes",
                      attempt, fd_number(sock), http_status);
            return false;
        }
        // The first retry comes quickly, since many failures are brief. Only from the second on
        // does the back-off count, doubling up to kBackoffMaxMs; the tests see 50, then 250, 500,
        // 1000, 2000 and 2000 again.
        std::int32_t pause_ms = kFirstWriteRetryMs;
        std::int32_t step_ms = kFirstWriteRetryStepMs;
        if (attempt > 1) {
            pause_ms = backoff_ms;
            step_ms = kRelayPollMs;
            backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
        }
        relay_log(kRelayLogWarn,
                  "RelayProxy: control_write failed (attempt %d of %d, client fd %llu, http=%d) — sending the chunk "
                  "again in %d ms",
                  attempt, kWriteAttemptLimit, fd_number(sock), http_status, static_cast<int>(pause_ms));
        shared.pause(pause_ms, step_ms);
        // The relay may have stopped during the pause, and the chunk must not go out after that.
        if (!pump_may_go_on(shared, generation)) return false;
    }
}

// Returning is how the pump ends its client, as relay_client_session() then shuts the socket down.
// A chunk is whatever one recv() yields, not a line. The next is read only after the last was
// accepted, which keeps the order and makes a fast client wait.
void relay_write_pump(Shared& shared, RelaySocket sock, std::uint64_t generation) {
    // No channel of this engine pipelines; the plain pump below serves every client.
    (void)shared.channel->open_pipelined_writer();
    std::vector<char> buffer(kPumpBufferBytes);
    while (pump_may_go_on(shared, generation)) {
        // The wait is bounded so that the loop condition is checked again even while the client is
        // silent.
        const int ready = relay_wait_readable(sock, kRelayPollMs);
        if (ready < 0) return;
        if (ready == 0) continue;
        const ssize_t n = ::recv(sock, buffer.data(), buffer.size(), 0);
        // Zero bytes means the client closed its sending side.
        if (n == 0) return;
        if (n < 0) {
            const int error = errno;
            // These errors say nothing about the connection's end, so the pump waits again.
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) continue;
            return;
        }
        if (!send_chunk(shared, sock, generation, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            return;
        }
    }
}

// All bytes to the local client; false when it is gone.
bool deliver(RelaySocket sock, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may take only part: if it takes 4 of 10 bytes, the next call starts at offset 4
        // with 6 left. MSG_NOSIGNAL turns a dead connection into an error return; without it
        // SIGPIPE could end the process.
        const ssize_t n = ::send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Polls the service for as long as `sock` is the current client. read_mutex is held from taking
// the bytes until they are delivered, so two readers cannot poll at once or deliver out of order.
void relay_backend_reader(std::shared_ptr<Shared> shared_ref, RelaySocket sock) {
    Shared& shared = *shared_ref;
    std::int32_t backoff_ms = kBackoffStartMs;
    int errors = 0;
    for (;;) {
        if (!shared.usable() || shared.current_client.load() != sock) return;
        std::unique_lock read_lock(shared.read_mutex);
        // Getting the lock can take as long as another reader's long poll, so the state is checked
        // again.
        if (!shared.usable()) return;

        std::string bytes;
        {
            std::lock_guard carry_lock(shared.carry_mutex);
            // The swap takes the carried bytes and empties the store in one step. They are older
            // than anything a new read would bring, so that read is skipped this time round.
            bytes.swap(shared.carry_over);
        }
        if (bytes.empty()) {
            // A replaced client must not start another long poll, which would keep its successor
            // waiting.
            if (shared.current_client.load() != sock) return;
            RelayChannel::ReadResult result = shared.channel->read(shared.account_token, shared.session_id,
                                                                   kReadTimeoutValue);
            if (result.kind == RelayChannel::ReadResult::kData) {
                errors = 0;
                backoff_ms = kBackoffStartMs;
                if (shared.current_client.load() != sock) {
                    // Read for a client that was replaced meanwhile: the newer client gets it first.
                    std::lock_guard carry_lock(shared.carry_mutex);
                    shared.carry_over.append(result.data);
                    return;
                }
                if (result.data.empty()) continue;
                bytes = std::move(result.data);
            } else if (result.kind == RelayChannel::ReadResult::kEmpty) {
                errors = 0;
                backoff_ms = kBackoffStartMs;
                continue;
            } else if (result.http_status == 404 || result.http_status == 409) {
                // Only the log line gets the escaped texts; the shared status keeps session_status
                // as it came.
                const std::string text = escape_log_text(result.error_text);
                const std::string status = escape_log_text(result.session_status);
                relay_log(kRelayLogError,
                          "RelayProxy: control read rejected with %d (%s%s%s) — session is no longer active; "
                          "aborting relay",
                          static_cast<int>(result.http_status), text.c_str(), status.empty() ? "" : ", status=",
                          status.c_str());
                {
                    std::lock_guard status_lock(shared.status_mutex);
                    shared.session_status = result.session_status;
                    shared.http_status = result.http_status;
                }
                // Released before the abort, so a reader waiting for the lock can go on, see that
                // the relay is not usable and end.
                read_lock.unlock();
                shared.session_ended.store(true);
                shared.abort_relay();
                return;
            } else {
                ++errors;
                const std::string text = escape_log_text(result.error_text);
                relay_log(kRelayLogWarn, "RelayProxy: control read failed (http=%d %s) — %d/%d consecutive",
                          static_cast<int>(result.http_status), text.c_str(), errors, kReadErrorLimit);
                // Released before the pause, so that a new client's reader need not sit out this
                // one's back-off.
                read_lock.unlock();
                if (errors >= kReadErrorLimit) {
                    relay_log(kRelayLogError,
                              "RelayProxy: %d consecutive control-read errors — closing the control channel",
                              kReadErrorLimit);
                    // session_ended stays unset here: the service could not be reached or kept
                    // failing, which does not prove that the session is over.
                    shared.abort_relay();
                    return;
                }
                shared.pause(backoff_ms);
                backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
                continue;
            }
        }
        const bool delivered = deliver(sock, bytes);
        read_lock.unlock();
        if (!delivered) {
            relay_log(kRelayLogDebug, "RelayProxy: client fd %llu closed while sending", fd_number(sock));
            return;
        }
        errors = 0;
        backoff_ms = kBackoffStartMs;
    }
}

}  // namespace

// Runs the pump in the calling thread and the reader beside it; the pump's return starts the
// teardown. Its order matters: give up the current place, shut the socket down, join the reader,
// leave the client list, close.
void relay_client_session(const std::shared_ptr<RelayProxy::Shared>& shared, RelaySocket sock,
                          std::uint64_t generation) {
    // Declared outside the try block so that joinable() can tell afterwards whether the thread
    // started.
    std::thread reader;
    try {
        reader = std::thread(relay_backend_reader, shared, sock);
    } catch (const std::exception& e) {
        // Without a reader the client could send but never hear back: end it as if it had closed.
        relay_log(kRelayLogWarn, "RelayProxy: cannot start the backend reader (client fd %llu): %s",
                  fd_number(sock), e.what());
    }
    if (reader.joinable()) relay_write_pump(*shared, sock, generation);

    clear_current_client(*shared, sock);
    // Shutdown wakes a reader blocked in send() but keeps the descriptor number taken. A close
    // here would let the system give that number to a new socket while the reader still uses it.
    relay_shutdown_socket(sock);
    if (reader.joinable()) reader.join();
    {
        // The socket leaves the list before it is closed, so that code walking the list under this
        // lock does not meet a number that may belong to another socket.
        std::lock_guard lock(shared->clients_mutex);
        auto& clients = shared->clients;
        clients.erase(std::remove(clients.begin(), clients.end(), sock), clients.end());
        clear_current_client(*shared, sock);
    }
    relay_close_socket(sock);
    relay_log(kRelayLogDebug, "RelayProxy: control client disconnected (fd=%llu)", fd_number(sock));
}

}  // namespace tw
