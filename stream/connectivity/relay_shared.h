#pragma once
// The state a running control relay shares between its handle, its accept
// thread and its client threads, and the thread bodies that work on it. Each
// thread holds its own reference, so the state outlives the handle until the
// last thread has ended.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connectivity/relay_proxy.h"
#include "platform/net/net.h"

namespace tw {

using RelaySocket = net::SocketHandle;
inline constexpr RelaySocket kInvalidRelaySocket = net::kInvalidSocket;
// A socket as its log lines print it.
inline unsigned long long fd_number(RelaySocket sock) { return static_cast<unsigned long long>(sock); }

// Connections that may sit in their hello phase at once; a newer one evicts the oldest.
inline constexpr std::size_t kMaxPendingConnections = 8;
inline constexpr int kListenBacklog = 8;
inline constexpr std::int64_t kHelloTimeoutMs = 2000;
// Longest single wait, so a stop, an abort or an eviction is seen within it.
inline constexpr int kRelayPollMs = 100;
inline constexpr std::size_t kPumpBufferBytes = 8192;
// The service's read time-out value; its unit is the service's.
inline constexpr std::int32_t kReadTimeoutValue = 1;
inline constexpr int kReadErrorLimit = 10;
inline constexpr std::int32_t kBackoffStartMs = 250;
inline constexpr std::int32_t kBackoffMaxMs = 2000;
// A chunk the service refused is sent again, at first after 5 x 10 ms, then
// with the reads' back-off; after this many attempts the client is closed.
inline constexpr int kWriteAttemptLimit = 10;
inline constexpr std::int32_t kFirstWriteRetryMs = 50;
inline constexpr std::int32_t kFirstWriteRetryStepMs = 10;

struct RelayProxy::Shared {
    std::shared_ptr<RelayChannel> channel;
    std::string account_token;
    std::string session_id;
    std::string hello_line;

    std::mutex pending_mutex;
    std::deque<std::shared_ptr<std::atomic<bool>>> pending;  // eviction flags of connections in their hello phase

    std::atomic<bool> running{true};
    std::atomic<bool> aborted{false};
    std::atomic<bool> session_ended{false};
    std::atomic<bool> listening{false};
    std::atomic<std::int32_t> active_threads{0};

    std::mutex status_mutex;
    std::string session_status;
    std::int32_t http_status = 0;

    std::atomic<RelaySocket> current_client{kInvalidRelaySocket};

    std::mutex listener_mutex;
    RelaySocket listener = kInvalidRelaySocket;
    std::uint16_t port = 0;

    std::mutex clients_mutex;
    std::vector<RelaySocket> clients;
    std::atomic<std::uint64_t> generation{0};

    std::mutex read_mutex;  // one reader at a time, across its read and its delivery
    std::mutex carry_mutex;
    std::string carry_over;  // read for a client that was replaced meanwhile

    RelayProxy::PauseHook pause_hook;

    bool usable() const { return running.load() && !aborted.load(); }

    // A fresh eviction flag for an accepted connection; evicts the oldest past the limit.
    std::shared_ptr<std::atomic<bool>> add_pending();
    void remove_pending(const std::shared_ptr<std::atomic<bool>>& flag);
    void shutdown_clients();
    void wake_accept_loop();
    void close_listener();
    // Sleeps `ms` in steps of at most `step_ms`, ending early when the relay stops or aborts.
    void pause(std::int32_t ms, std::int32_t step_ms = kRelayPollMs);
    // The service ended the session or reads kept failing: nothing more is relayed.
    void abort_relay();
};

// Thread bodies and helpers of the relay.
void relay_accept_loop(std::shared_ptr<RelayProxy::Shared> shared);
void relay_client_thread(std::shared_ptr<RelayProxy::Shared> shared, RelaySocket sock,
                         std::shared_ptr<std::atomic<bool>> evicted);
bool relay_read_hello(RelayProxy::Shared& shared, RelaySocket sock, const std::atomic<bool>& evicted);
void relay_client_session(const std::shared_ptr<RelayProxy::Shared>& shared, RelaySocket sock,
                          std::uint64_t generation);

std::string relay_socket_error_text(int code);
// 1 readable, 0 not in time or interrupted, -1 error or no socket.
int relay_wait_readable(RelaySocket sock, int timeout_ms);
void relay_close_socket(RelaySocket sock);
void relay_shutdown_socket(RelaySocket sock);

}  // namespace tw
