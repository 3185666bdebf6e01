/*
 * Bridges HTTP requests to an agent's TCP control connection. A POST to a session's write path
 * sends its body to the agent, opening the connection on first use, and a GET on the read path
 * waits for bytes that a reader thread per session has collected. One mutex guards all session
 * state, and one condition variable announces new bytes, endings and shutdown. Tests use the
 * public methods to register sessions, end them, queue faults for write answers and inspect the
 * logged bytes. A session has to be added before its first request, or the answer is 404.
 */
#include "sim/service/control_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

namespace tw::sim {
namespace {

// Builds {"error": {"message": ..., "status": ...}}; the status key is left out when
// session_status is empty.
Answer error_answer(int status, const std::string& message, const std::string& session_status) {
    nlohmann::json error = {{"message", message}};
    if (!session_status.empty()) error["status"] = session_status;
    return Answer::json(status, nlohmann::json{{"error", error}}.dump());
}

}  // namespace

struct ControlBridge::Impl {
    // Sessions live in a std::map and are not erased, so the reader thread's pointer to its entry
    // stays valid while other sessions are added.
    struct Session {
        std::string agent_ip;
        std::uint16_t agent_port = 0;
        // -1 until the first write connects, and again after stop().
        int agent = -1;               // the connection to the agent's control port
        int agent_connections = 0;
        bool agent_closed = false;    // the agent ended the connection
        std::string ended_status;     // set when the service ended the session
        std::string ended_message;
        std::string inbound;          // from the agent, not yet read
        std::string to_agent;         // log of every byte passed on
        std::string from_agent;       // log of every byte handed to reads
        // Used up in order, one for each write whose bytes were all sent.
        std::deque<WriteFault> faults;
        std::thread reader;
    };

    ControlBridgeOptions options;
    mutable std::mutex mutex;
    // Shared by all sessions and by different kinds of waiters, so every change uses notify_all
    // and each waiter checks its own condition again.
    mutable std::condition_variable changed;
    std::map<std::string, Session> sessions;
    bool stopping = false;

    static bool session_from_path(const std::string& path, const char* suffix, std::string& id) {
        // On a mismatch `id` is left untouched; write and read pass in an empty one.
        static const std::regex pattern("^/api/control/([^/]+)/(write|read)$");
        std::smatch m;
        if (!std::regex_match(path, m, pattern) || m[2].str() != suffix) return false;
        id = m[1].str();
        return true;
    }

    // Called with the lock held; opens the agent connection and its reader.
    bool ensure_agent(Session& s, std::unique_lock<std::mutex>&) {
        // One connection serves all writes of a session, so the agent sees one continuous byte
        // stream.
        if (s.agent >= 0) return true;
        const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(s.agent_port);
        if (::inet_pton(AF_INET, s.agent_ip.c_str(), &addr.sin_addr) != 1 ||
            ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(sock);
            return false;
        }
        // Sends small control messages at once instead of letting TCP hold them back to merge
        // them.
        int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        s.agent = sock;
        ++s.agent_connections;
        s.agent_closed = false;
        Session* session = &s;
        // The socket is passed by value, so the reader can use it without taking the lock to look
        // at s.agent.
        s.reader = std::thread([this, session, sock] { read_agent(*session, sock); });
        return true;
    }

    void read_agent(Session& s, int sock) {
        char buffer[16384];
        for (;;) {
            // Runs without the lock; a reader waiting for a silent agent would otherwise block
            // every request.
            const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex);
            // Zero means the agent closed the connection and a negative value means it failed.
            // Both end the reader, but bytes already in inbound can still be read.
            if (n <= 0) {
                s.agent_closed = true;
                break;
            }
            s.inbound.append(buffer, static_cast<std::size_t>(n));
            changed.notify_all();
        }
        // The lock is released by now; this wakes reads that are waiting, so they see agent_closed
        // without sitting out their hold time.
        changed.notify_all();
    }

    Answer write(const LoggedRequest& request) {
        std::string id;
        session_from_path(request.path, "write", id);
        std::unique_lock lock(mutex);
        if (stopping) return error_answer(503, "the service is stopping", "");
        const auto it = sessions.find(id);
        if (it == sessions.end()) return error_answer(404, "unknown session", "missing");
        Session& s = it->second;
        // Checked before agent_closed, so the reason given to end_session wins when both apply.
        if (!s.ended_status.empty()) return error_answer(409, s.ended_message, s.ended_status);
        if (s.agent_closed) return error_answer(409, "the agent closed the control channel", "ended");
        if (!ensure_agent(s, lock)) return error_answer(502, "the agent's control port does not answer", "");
        const std::string& bytes = request.body;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return; without it SIGPIPE could end the process.
            const ssize_t n = ::send(s.agent, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Logs just the bytes that were sent, so the log is right even when the write failed
        // halfway.
        s.to_agent.append(bytes, 0, sent);
        changed.notify_all();
        if (sent < bytes.size()) return error_answer(409, "the agent closed the control channel", "ended");
        // Faults apply after delivery: the agent has the bytes although the client gets a late
        // answer or none. That is the case in which a client cannot tell whether its write
        // arrived.
        if (!s.faults.empty()) {
            const WriteFault fault = s.faults.front();
            s.faults.pop_front();
            if (fault.kind == WriteFault::Kind::DropAnswer) return Answer::drop();
            Answer late = Answer::json(200, R"({"ok":true})");
            late.delay_ms = fault.delay_ms;
            return late;
        }
        return Answer::json(200, R"({"ok":true})");
    }

    Answer read(const LoggedRequest& request) {
        std::string id;
        session_from_path(request.path, "read", id);
        int hold_ms = options.max_hold_ms;
        const std::string timeout = request.query_param("timeout");
        // At most five digits, so the largest product is 99,999,000 ms and fits an int. Any other
        // text leaves the configured hold. A request can shorten the hold but not extend it, and 0
        // returns at once.
        if (!timeout.empty() && timeout.size() < 6 && std::all_of(timeout.begin(), timeout.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            hold_ms = std::min(hold_ms, std::stoi(timeout) * 1000);
        }
        std::unique_lock lock(mutex);
        const auto it = sessions.find(id);
        if (it == sessions.end()) return error_answer(404, "unknown session", "missing");
        Session& s = it->second;
        // A long poll: the lock is released while waiting, so the reader thread and writes can go
        // on and wake it.
        changed.wait_for(lock, std::chrono::milliseconds(hold_ms), [&] {
            return stopping || !s.inbound.empty() || s.agent_closed || !s.ended_status.empty();
        });
        if (stopping) return error_answer(503, "the service is stopping", "");
        // This order matters. An ended session is reported even if bytes are pending, whereas a
        // connection closed by the agent is reported only after the pending bytes were handed out.
        if (!s.ended_status.empty()) return error_answer(409, s.ended_message, s.ended_status);
        if (!s.inbound.empty()) {
            Answer answer;
            answer.status = 200;
            answer.content_type = "application/octet-stream";
            // Hands over everything pending at once and without a copy, so each byte goes to one
            // read only.
            answer.body.swap(s.inbound);
            s.from_agent.append(answer.body);
            return answer;
        }
        if (s.agent_closed) return error_answer(409, "the agent closed the control channel", "ended");
        Answer none;
        // The hold ran out with nothing to report: an empty success, so the client can simply poll
        // again.
        none.status = 204;
        none.content_type.clear();
        return none;
    }

    void stop() {
        std::vector<std::thread> readers;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            for (auto& [id, s] : sessions) {
                // Shutting the socket down makes the blocked recv return, which lets the reader
                // thread finish.
                if (s.agent >= 0) ::shutdown(s.agent, SHUT_RDWR);
                if (s.reader.joinable()) readers.push_back(std::move(s.reader));
            }
        }
        changed.notify_all();
        // Joined without the lock, because each reader needs it once more to mark its connection
        // closed; holding it here would deadlock.
        for (auto& t : readers) t.join();
        std::lock_guard lock(mutex);
        for (auto& [id, s] : sessions) {
            // Closed only after the join, so the descriptor number cannot be reused while a reader
            // still works with it.
            if (s.agent >= 0) ::close(s.agent);
            s.agent = -1;
        }
    }
};

ControlBridge::ControlBridge(ServiceSim& service, ControlBridgeOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = options;
    // The handlers hold their own shared pointer, so the state outlives the bridge for as long as
    // the service keeps the routes.
    std::shared_ptr<Impl> impl = impl_;
    Route write;
    write.name = kControlWrite;
    write.method = "POST";
    write.path_pattern = "/api/control/[^/]+/write";
    write.handler = [impl](const LoggedRequest& r) { return impl->write(r); };
    service.add_route(std::move(write));
    Route read;
    read.name = kControlRead;
    read.method = "GET";
    read.path_pattern = "/api/control/[^/]+/read";
    read.handler = [impl](const LoggedRequest& r) { return impl->read(r); };
    service.add_route(std::move(read));
}

// Wakes the reads that are waiting and joins the reader threads. Handlers called afterwards still
// find valid state and answer with an error.
ControlBridge::~ControlBridge() { impl_->stop(); }

void ControlBridge::add_session(const std::string& session_id, const std::string& agent_ip, std::uint16_t agent_port) {
    std::lock_guard lock(impl_->mutex);
    // Creates the session or updates an existing one. A new address has no effect once the agent
    // is connected, since ensure_agent keeps the open socket.
    Impl::Session& s = impl_->sessions[session_id];
    s.agent_ip = agent_ip;
    s.agent_port = agent_port;
}

void ControlBridge::end_session(const std::string& session_id, const std::string& status, const std::string& message) {
    {
        std::lock_guard lock(impl_->mutex);
        Impl::Session& s = impl_->sessions[session_id];
        // A non-empty status is what marks a session as ended, so an empty argument must be
        // replaced or the call would go unnoticed.
        s.ended_status = status.empty() ? std::string("ended") : status;
        s.ended_message = message;
    }
    // Wakes a read that is being held, which then answers 409 with this status and message.
    impl_->changed.notify_all();
}

void ControlBridge::push_write_fault(const std::string& session_id, WriteFault fault) {
    std::lock_guard lock(impl_->mutex);
    // Faults may be queued before add_session, which keeps them when it fills in the address.
    impl_->sessions[session_id].faults.push_back(fault);
}

std::string ControlBridge::bytes_to_agent(const std::string& session_id) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->sessions.find(session_id);
    return it == impl_->sessions.end() ? std::string() : it->second.to_agent;
}

std::string ControlBridge::bytes_from_agent(const std::string& session_id) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->sessions.find(session_id);
    return it == impl_->sessions.end() ? std::string() : it->second.from_agent;
}

bool ControlBridge::wait_for_bytes_to_agent(const std::string& session_id, std::size_t count,
                                            std::chrono::milliseconds timeout) const {
    // `count` is the session's total since it was created, not the number of new bytes. The lookup
    // is repeated on each wake-up, so waiting may start before the session exists; false means
    // that the time ran out.
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        const auto it = impl_->sessions.find(session_id);
        return it != impl_->sessions.end() && it->second.to_agent.size() >= count;
    });
}

int ControlBridge::agent_connections(const std::string& session_id) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->sessions.find(session_id);
    // Counts successful connects, so 0 means that no write has reached the agent yet.
    return it == impl_->sessions.end() ? 0 : it->second.agent_connections;
}

}  // namespace tw::sim
