/*
 * Lets a test stand on both sides of a relay: ScriptedChannel answers its reads and writes in
 * place of a service, and LocalClient connects to a local TCP port. A relay may call the channel
 * from its own threads while the test queues answers, pushes bytes and waits, so one mutex guards
 * the channel's state and one condition variable announces its changes. RelayLogCapture swaps the
 * process-wide log callback and keeps the lines in static state shared by its instances. The waits
 * offered to tests are bounded and report what they saw, while a held read ends only through
 * release_read().
 */
#pragma once
// Shared pieces of the control relay's tests: a channel whose answers a test
// scripts, a capture of the relay's log lines, and a plain local TCP client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectivity/relay_channel.h"
#include "connectivity/relay_log.h"

namespace tw::test {

// Polls every 2 ms on the calling thread, so the condition needs no notification but must do its
// own locking if other threads change what it reads.
template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline lets a condition that came true during the final sleep
    // still count. With a zero timeout it is the only check made.
    return done();
}

// Every relay log line while alive (the sink is process-wide).
class RelayLogCapture {
public:
    struct Line {
        std::int32_t level;
        std::string text;
    };
    // Drops the lines of any earlier capture and remembers the callback it displaces. The
    // destructor puts that callback back, so nested captures must end in reverse order.
    RelayLogCapture() {
        std::lock_guard lock(state().mutex);
        state().lines.clear();
        previous_ = relay_log_callback.exchange(&RelayLogCapture::sink);
    }
    ~RelayLogCapture() { relay_log_callback.store(previous_); }

    // Returns a copy, so callers search it without the lock and logging threads are not held up
    // meanwhile.
    std::vector<Line> lines() const {
        std::lock_guard lock(state().mutex);
        return state().lines;
    }
    // Counts matching lines, not matches: a line that holds the part twice adds one.
    std::size_t count(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.text.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    bool has(const std::string& part) const { return count(part) > 0; }
    // Unlike the overload above, this one wants the whole text and the level to be equal.
    bool has(std::int32_t level, const std::string& text) const {
        for (const auto& l : lines()) {
            if (l.level == level && l.text == text) return true;
        }
        return false;
    }
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return eventually([&] { return has(part); }, timeout);
    }
    std::string dump() const {
        std::string out;
        for (const auto& l : lines()) out += std::to_string(l.level) + " " + l.text + "\n";
        return out;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Line> lines;
    };
    // Never destroyed: a detached relay thread may still log while the process exits.
    static State& state() {
        static auto* s = new State();
        return *s;
    }
    // Runs on whichever thread logs. The text is copied into a string here, so the pointer need
    // not outlive the call.
    static void sink(std::int32_t level, const char* text) {
        std::lock_guard lock(state().mutex);
        state().lines.push_back({level, text});
    }
    RelayLogCallback previous_ = nullptr;
};

// A channel whose write and read answers the test scripts. Writes without a
// scripted answer succeed; reads without one wait briefly for pushed bytes.
class ScriptedChannel : public RelayChannel {
public:
    // The fields are independent, so a test can script an ambiguous failure: ok false with arrived
    // true is a write that reports an error although its bytes were taken.
    struct WriteAnswer {
        bool ok = true;
        std::int32_t http_status = 200;
        bool may_have_arrived = false;
        bool arrived = true;  // whether the bytes count as taken by the service
    };
    struct ReadStep {
        ReadResult result;
        bool hold = false;  // stay in the read until release_read()
    };

    // Records every attempt, but adds the bytes to taken_ only when the answer says they arrived.
    // If "ab" is first refused with arrived false and then sent again with the default answer,
    // attempts_ holds two entries and taken_ holds "ab" once.
    bool write(const std::string& account_token, const std::string& session_id, std::string_view bytes,
               std::int32_t& http_status, bool& may_have_arrived) override {
        std::lock_guard lock(mutex_);
        tokens_seen_.push_back(account_token + "|" + session_id);
        attempts_.emplace_back(bytes);
        attempt_times_.push_back(std::chrono::steady_clock::now());
        WriteAnswer answer;
        if (!write_script_.empty()) {
            answer = write_script_.front();
            write_script_.pop_front();
        }
        http_status = answer.http_status;
        may_have_arrived = answer.may_have_arrived;
        if (answer.arrived) taken_.append(bytes);
        changed_.notify_all();
        return answer.ok;
    }

    // A scripted step goes ahead of pushed bytes, which stay pending for a later read. The timeout
    // is only recorded; an unscripted read waits 20 ms at most whatever was asked.
    ReadResult read(const std::string&, const std::string&, std::int32_t timeout) override {
        std::unique_lock lock(mutex_);
        ++reads_;
        last_timeout_ = timeout;
        changed_.notify_all();
        if (!read_script_.empty()) {
            ReadStep step = std::move(read_script_.front());
            read_script_.pop_front();
            if (step.hold) {
                ++held_;
                changed_.notify_all();
                // Waiting gives up the mutex, so writes and the test's calls go on during a held
                // read. There is no time limit here: a test must call release_read() before it
                // joins the reading thread.
                changed_.wait(lock, [&] { return released_ > 0; });
                --released_;
                --held_;
            }
            return step.result;
        }
        // The predicate covers bytes pushed before the read began, which then return at once, and
        // ignores wake-ups meant for other waiters.
        changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !pending_.empty(); });
        ReadResult r;
        if (pending_.empty()) {
            r.kind = ReadResult::kEmpty;
            r.http_status = 204;
        } else {
            r.kind = ReadResult::kData;
            r.http_status = 200;
            // Hands over everything pending in one read, so several push_data() calls may arrive
            // joined together.
            r.data.swap(pending_);
        }
        return r;
    }

    void script_write(WriteAnswer answer) {
        std::lock_guard lock(mutex_);
        write_script_.push_back(answer);
    }
    void script_read(ReadResult result, bool hold = false) {
        std::lock_guard lock(mutex_);
        read_script_.push_back({std::move(result), hold});
    }
    // Bytes the "service" holds for the engine.
    void push_data(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        pending_ += bytes;
        changed_.notify_all();
    }
    // Releases are counted, not just signalled: one made before the held read starts is kept for
    // it, and each lets a single read go.
    void release_read() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    // True while some read is held, which lets a test act at a moment when the reader is known to
    // be inside read().
    bool wait_held_read(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return held_ > 0; });
    }
    // The count is the total taken since the channel was made, not the bytes since the last wait.
    bool wait_taken(std::size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return taken_.size() >= bytes; });
    }
    bool wait_attempts(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return attempts_.size() >= n; });
    }
    bool wait_reads(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return reads_ >= n; });
    }

    std::vector<std::string> attempts() const {
        std::lock_guard lock(mutex_);
        return attempts_;
    }
    std::vector<std::chrono::steady_clock::time_point> attempt_times() const {
        std::lock_guard lock(mutex_);
        return attempt_times_;
    }
    std::string taken() const {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    // Entries have the form token|session and come from writes alone; read() ignores its
    // credentials.
    std::vector<std::string> tokens_seen() const {
        std::lock_guard lock(mutex_);
        return tokens_seen_;
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::int32_t last_timeout() const {
        std::lock_guard lock(mutex_);
        return last_timeout_;
    }

private:
    mutable std::mutex mutex_;
    // Shared by waiters with different predicates, which is why each change uses notify_all:
    // notify_one could wake a waiter whose condition still fails.
    std::condition_variable changed_;
    std::deque<WriteAnswer> write_script_;
    std::deque<ReadStep> read_script_;
    std::vector<std::string> attempts_;
    std::vector<std::chrono::steady_clock::time_point> attempt_times_;
    std::vector<std::string> tokens_seen_;
    std::string taken_;
    std::string pending_;
    int reads_ = 0;
    int held_ = 0;
    int released_ = 0;
    // Stays at -1 until the first read has come.
    std::int32_t last_timeout_ = -1;
};

// Builds a failed read for script_read(); the session status stays empty unless the test gives
// one.
inline RelayChannel::ReadResult read_error(std::int32_t status, std::string text, std::string session_status = {}) {
    RelayChannel::ReadResult r;
    r.kind = RelayChannel::ReadResult::kError;
    r.http_status = status;
    r.error_text = std::move(text);
    r.session_status = std::move(session_status);
    return r;
}

inline RelayChannel::ReadResult read_data(std::string bytes) {
    RelayChannel::ReadResult r;
    r.kind = RelayChannel::ReadResult::kData;
    r.http_status = 200;
    r.data = std::move(bytes);
    return r;
}

// A plain blocking TCP client on loopback.
class LocalClient {
public:
    // A failed connect does not throw. It shows in connected(), which a test should check before
    // it sends.
    explicit LocalClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        // Turns off the joining of small segments, so short sends leave without waiting for
        // earlier ones to be acknowledged.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~LocalClient() { close(); }
    LocalClient(const LocalClient&) = delete;
    LocalClient& operator=(const LocalClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
            // SIGPIPE would end the test process. The loop is needed because send may take only
            // part of the bytes.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads until `count` bytes came, the peer closed, or the time ran out.
    std::string receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        // The count and the result cover all bytes since the connection began. After receive(4), a
        // test waiting for four more has to ask for receive(8).
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (received_.size() < count && !closed_by_peer_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            // Poll can report data that is then not there, so the read must not block, or it could
            // outlast the deadline.
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // Zero is an orderly close; other errors, such as a reset, count as a close too.
            if (n <= 0) {
                closed_by_peer_ = true;
                break;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return received_;
    }
    // True once the relay closed or shut down the connection.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        // No connection can deliver this many bytes, so the loop ends by close or time-out alone.
        // Bytes that come meanwhile are kept in received_.
        receive(static_cast<std::size_t>(-1), timeout);
        return closed_by_peer_;
    }
    const std::string& received() const { return received_; }
    // May be called again, as the destructor does: the descriptor is set to -1 after the first
    // close.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_by_peer_ = false;
    std::string received_;
};

}  // namespace tw::test
