/*
 * Plays the agent's side of the control connection: a TCP server that splits input into lines,
 * answers the first one as the auth line according to a script, and records everything for a test
 * to inspect. All socket work and connection state live on one io thread, which public methods
 * reach by posting to it. Lines and counters are the shared part, guarded by a mutex; each change
 * is followed by a notify that wakes the wait_for_* methods. A line travels from read_next()
 * through on_line() to on_auth(), and replies leave through the per-connection queue behind
 * write().
 */
#include "agent_control.h"

#include <asio.hpp>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>

namespace tw::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Longer lines are recorded without looking inside them.
constexpr std::size_t kTypedLineLimit = 1u << 20;

// The clock is monotonic with an arbitrary start, so only differences between two stamps mean
// anything.
std::uint64_t steady_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// JSON string escaping as RFC 8259 asks for (quotes, backslash, control characters).
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\"";
    return out;
}

std::vector<std::uint8_t> random_key() {
    std::vector<std::uint8_t> key(32);
    randombytes_buf(key.data(), key.size());
    return key;
}

}  // namespace

// The result is compared with the received line byte for byte, so the key order (alphabetical) and
// the absence of spaces are part of the contract. Reordering a field here makes otherwise equal
// auth lines mismatch.
std::string expected_auth_line(const ExpectedAuth& a) {
    return "{\"bitrate\":" + std::to_string(a.bitrate) + ",\"caps\":" + std::to_string(a.caps) +
           ",\"codec\":" + std::to_string(a.codec) + ",\"fps\":" + std::to_string(a.fps) +
           ",\"height\":" + std::to_string(a.height) + ",\"token\":" + json_string(a.token) +
           ",\"type\":\"auth\",\"udp_ip\":" + json_string(a.udp_ip) + ",\"width\":" + std::to_string(a.width) + "}";
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
    // The length libsodium reports includes the terminating zero: a 32-byte key needs 45 bytes, of
    // which 44 are text. The resize below cuts the terminator off, so it does not end up in the
    // JSON.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

struct AgentControl::Impl {
    // One accepted connection, touched by the io thread. Pending handlers hold it by shared_ptr,
    // so its socket and buffers outlive any operation still using them. Closing only marks it, and
    // its entry in conns stays.
    struct Conn {
        explicit Conn(asio::io_context& io) : socket(io) {}
        int index = 0;
        ConnectionScript script;
        asio::ip::tcp::socket socket;
        std::array<char, 64 * 1024> chunk{};
        std::string pending;  // bytes after the last line feed
        bool authed = false;
        bool closed = false;
        // True while a read into chunk is outstanding; a second one at the same time would
        // overwrite the buffer.
        bool reading = false;
        std::deque<std::string> writes;
        bool writing = false;
    };

    explicit Impl(AgentControl& owner) : owner(owner) {}

    AgentControl& owner;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::optional<asio::ip::tcp::acceptor> acceptor;
    std::thread thread;
    std::vector<std::shared_ptr<Conn>> conns;  // io thread only
    bool paused = false;                       // io thread only

    // Guards the fields below, which the io thread writes and callers read. It is not recursive,
    // and close() takes it, so close() must not be called with it held.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ReceivedLine> lines;
    int accepted = 0;
    int closed_count = 0;
    int auth_seen = 0;
    int mismatches = 0;
    int ready_sent = 0;
    std::string last_auth;

    const AgentControlOptions& opts() const { return owner.options_; }

    ConnectionScript script_for(int index) const {
        const auto& scripts = opts().scripts;
        if (scripts.empty()) return {};
        // Connections past the end of the list repeat the last script: with two scripts,
        // connection 0 gets the first and connections 1, 2 and later get the second.
        return scripts[std::min<std::size_t>(static_cast<std::size_t>(index), scripts.size() - 1)];
    }

    void accept_next() {
        auto conn = std::make_shared<Conn>(io);
        acceptor->async_accept(conn->socket, [this, conn](const std::error_code& ec) {
            // Returning without another accept_next() ends the chain, which is how closing the
            // acceptor stops it.
            if (ec) return;  // acceptor closed
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Indexes count from 0 in order of acceptance, and the same step raises the
                // counter that wait_for_connections() watches.
                conn->index = accepted++;
            }
            changed.notify_all();
            conn->script = script_for(conn->index);
            conns.push_back(conn);
            if (conn->script.answer == AuthAnswer::CloseAtOnce) {
                close(conn, false);
            } else {
                read_next(conn);
            }
            accept_next();
        });
    }

    void close(const std::shared_ptr<Conn>& conn, bool reset) {
        // Makes closing idempotent, so closed_count rises once per connection and can be compared
        // with accepted.
        if (conn->closed) return;
        conn->closed = true;
        std::error_code ignored;
        if (reset) {
            // Lingering with a zero timeout makes the close below send a TCP reset instead of an
            // orderly end, dropping unsent data.
            conn->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        } else {
            conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        }
        conn->socket.close(ignored);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++closed_count;
        }
        changed.notify_all();
    }

    void read_next(const std::shared_ptr<Conn>& conn) {
        if (conn->closed || paused) {
            conn->reading = false;
            return;
        }
        conn->reading = true;
        conn->socket.async_read_some(asio::buffer(conn->chunk), [this, conn](const std::error_code& ec, std::size_t n) {
            conn->reading = false;
            // close() sets closed before it cancels the read, so an abort on a connection still
            // marked open can only come from pause_reading(). The connection is kept for a later
            // resume.
            if (ec == asio::error::operation_aborted && !conn->closed) return;  // paused
            if (ec) {
                close(conn, false);
                return;
            }
            const char* data = conn->chunk.data();
            const char* end = data + n;
            while (data < end) {
                // A read may hold several lines or part of one. From "ab\ncd" the line "ab" is
                // handled now and "cd" waits in pending until its line feed arrives; if the
                // connection ends first, it is not recorded. A carriage return before the line
                // feed stays in the line.
                const char* lf = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
                if (!lf) {
                    conn->pending.append(data, end);
                    break;
                }
                conn->pending.append(data, lf);
                std::string line = std::move(conn->pending);
                conn->pending.clear();
                data = lf + 1;
                on_line(conn, line);
                // Handling a line may have closed the connection, in which case the rest of the
                // chunk is dropped.
                if (conn->closed) return;
            }
            read_next(conn);
        });
    }

    void on_line(const std::shared_ptr<Conn>& conn, const std::string& text) {
        nlohmann::json message;
        if (text.size() <= kTypedLineLimit) {
            try {
                // A line that fails to parse leaves message null, so it is recorded with an empty
                // type, just like one over the size limit.
                message = nlohmann::json::parse(text);
            } catch (...) {
            }
        }
        const bool typed = message.is_object() && message.contains("type") && message["type"].is_string();
        const ReceivedLine received{conn->index, text, steady_us(), typed ? message["type"].get<std::string>() : ""};
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(received);
        }
        changed.notify_all();
        // Runs on the io thread after the mutex is released, so the observer may call lines() or
        // the counters. While it runs, no connection makes progress.
        if (owner.observer_) owner.observer_(received);
        // A local control relay introduces itself with its hello line before
        // the engine's first line; it is recorded like any other line.
        if (!conn->authed && text.rfind("TWRELAY1 ", 0) == 0) return;
        if (!conn->authed) {
            // Set whether or not the line turns out to match, so each connection has a single auth
            // line and later lines are treated as messages.
            conn->authed = true;
            on_auth(conn, text);
            return;
        }
        if (!typed) return;
        const std::string& type = received.type;
        if (type == "ping" && opts().answer_pings) {
            nlohmann::json pong = {{"type", "pong"}};
            // Echoed as the JSON value it came as, whatever its type; a ping without ts gets a
            // pong without it.
            if (message.contains("ts")) pong["ts"] = message["ts"];
            later(conn, opts().pong_delay_ms, [this, conn, line = pong.dump() + "\n"] { write(conn, line); });
        } else if (type == "end_session" && opts().close_on_end_session) {
            close(conn, false);
        }
    }

    void on_auth(const std::shared_ptr<Conn>& conn, const std::string& text) {
        bool matches = true;
        // The structured expectation wins over the literal text. With neither set, any first line
        // is accepted.
        if (opts().expected_auth) {
            matches = text == expected_auth_line(*opts().expected_auth);
        } else if (opts().expected_auth_text) {
            matches = text == *opts().expected_auth_text;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++auth_seen;
            last_auth = text;
            if (!matches) ++mismatches;
        }
        changed.notify_all();
        const ConnectionScript& s = conn->script;
        // Sent at once, without the script's delay, and the connection stays open afterwards.
        if (!matches) {
            write(conn, "{\"error\":\"auth line mismatch\",\"type\":\"auth_failed\"}\n");
            return;
        }
        later(conn, s.reply_delay_ms, [this, conn] {
            const ConnectionScript& s = conn->script;
            switch (s.answer) {
                case AuthAnswer::Ready: {
                    write(conn, session_ready_line());
                    std::lock_guard<std::mutex> lock(mutex);
                    // Counts answers handed to write(), not deliveries confirmed by the other
                    // side.
                    ++ready_sent;
                    break;
                }
                case AuthAnswer::Refuse: {
                    const nlohmann::json refusal = {{"type", s.refuse_type}, {"error", s.refuse_error}};
                    write(conn, refusal.dump() + "\n");
                    break;
                }
                case AuthAnswer::Silent: break;
                case AuthAnswer::Close: close(conn, false); break;
                case AuthAnswer::Reset: close(conn, true); break;
                case AuthAnswer::CloseAtOnce: close(conn, false); break;
                case AuthAnswer::Raw: write(conn, s.raw_reply); break;
            }
            // Needed for the ready counter raised above; close() has already notified for its own
            // change.
            changed.notify_all();
        });
    }

    std::string session_ready_line() const {
        nlohmann::json ready = {{"type", "session_ready"},
                                {"video_key", base64_encode(opts().video_key)},
                                {"audio_key", base64_encode(opts().audio_key)},
                                {"input_key", base64_encode(opts().input_key)}};
        // Optional fields are left out entirely when unset, rather than sent as null.
        if (opts().codec) ready["codec"] = *opts().codec;
        if (opts().caps) ready["caps"] = *opts().caps;
        if (opts().ctl_epoch) ready["ctl_epoch"] = *opts().ctl_epoch;
        return ready.dump() + "\n";
    }

    template <typename F>
    void later(const std::shared_ptr<Conn>& conn, int delay_ms, F f) {
        // Without a delay the action runs inside this call, before the next line of the same chunk
        // is handled. With one, it runs later on the io thread, so replies with different delays
        // can overtake each other.
        if (delay_ms <= 0) {
            f();
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(delay_ms));
        // The handler holds the timer itself, because destroying a timer cancels its wait. An
        // action whose connection has closed in the meantime is dropped.
        timer->async_wait([conn, timer, f = std::move(f)](const std::error_code& ec) mutable {
            if (!ec && !conn->closed) f();
        });
    }

    void write(const std::shared_ptr<Conn>& conn, std::string bytes) {
        if (conn->closed || bytes.empty()) return;
        conn->writes.push_back(std::move(bytes));
        // At most one async_write runs per connection, since overlapping ones could interleave
        // their bytes. Further data waits in the queue, and write_next() takes it up on
        // completion.
        if (!conn->writing) write_next(conn);
    }

    void write_next(const std::shared_ptr<Conn>& conn) {
        if (conn->closed || conn->writes.empty()) {
            conn->writing = false;
            return;
        }
        conn->writing = true;
        // The buffer only points at the bytes, so the string is moved to the heap and held by the
        // handler until the write is over.
        auto data = std::make_shared<std::string>(std::move(conn->writes.front()));
        conn->writes.pop_front();
        asio::async_write(conn->socket, asio::buffer(*data), [this, conn, data](const std::error_code& ec, std::size_t) {
            if (ec) {
                conn->writing = false;
                close(conn, false);
                return;
            }
            write_next(conn);
        });
    }

    template <typename F>
    void each_open(F f) {
        // f may close the connection it is given, because closing does not remove it from conns
        // and the iteration stays valid.
        for (auto& conn : conns) {
            if (!conn->closed) f(conn);
        }
    }
};

AgentControl::AgentControl(AgentControlOptions options) : options_(std::move(options)) {
    // Has to come before the random keys below, which rely on an initialised libsodium.
    if (sodium_init() < 0) std::abort();
    // Only empty keys are replaced; a key given by the caller is used as it is, whatever its
    // length.
    if (options_.video_key.empty()) options_.video_key = random_key();
    if (options_.audio_key.empty()) options_.audio_key = random_key();
    if (options_.input_key.empty()) options_.input_key = random_key();
    impl_ = std::make_unique<Impl>(*this);
}

AgentControl::~AgentControl() { stop(); }

bool AgentControl::start() {
    // Already running: a second start() succeeds and keeps the existing listener.
    if (impl_->thread.joinable()) return true;
    std::error_code ec;
    const auto address = asio::ip::make_address(options_.bind_address, ec);
    if (ec) return false;
    asio::ip::tcp::acceptor acceptor(impl_->io);
    const asio::ip::tcp::endpoint endpoint(address, options_.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    // Read back after binding, so that a requested port of 0 yields the one the system chose.
    port_ = acceptor.local_endpoint().port();
    impl_->acceptor.emplace(std::move(acceptor));
    // Keeps run() from returning whenever no operation happens to be pending.
    impl_->guard.emplace(asio::make_work_guard(impl_->io));
    // The first accept is queued before the thread exists, so nothing else can be touching the
    // acceptor yet.
    impl_->accept_next();
    impl_->thread = std::thread([this] { impl_->io.run(); });
    return true;
}

// Joins the io thread, so it must be called from another one and not from the observer. Calls
// before start() or after an earlier stop() return at once.
void AgentControl::stop() {
    if (!impl_ || !impl_->thread.joinable()) return;
    std::promise<void> closed;
    // Acceptor and connections belong to the io thread, so they are closed there. The wait gives
    // this task time to run before io.stop() would leave it undone, and its limit of two seconds
    // keeps a busy handler from holding it up longer.
    asio::post(impl_->io, [this, &closed] {
        std::error_code ignored;
        impl_->acceptor->close(ignored);
        impl_->each_open([this](auto& conn) { impl_->close(conn, false); });
        closed.set_value();
    });
    closed.get_future().wait_for(std::chrono::seconds(2));
    impl_->guard.reset();
    impl_->io.stop();
    impl_->thread.join();
}

std::vector<ReceivedLine> AgentControl::lines() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->lines;
}

std::vector<ReceivedLine> AgentControl::lines_of_type(const std::string& type) const {
    std::vector<ReceivedLine> out;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& line : impl_->lines) {
        if (line.type == type) out.push_back(line);
    }
    return out;
}

// Counts matching lines since the object was created, not since the call: after one ping has been
// seen, waiting for the next needs a count of 2. Lines that came before the call count too, so
// none is missed.
bool AgentControl::wait_for_type(const std::string& type, std::size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        std::size_t n = 0;
        for (auto& line : impl_->lines) {
            if (line.type == type) ++n;
        }
        return n >= count;
    });
}

bool AgentControl::wait_for_connections(int count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return impl_->accepted >= count; });
}

bool AgentControl::wait_for_all_closed(int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return impl_->accepted > 0 && impl_->closed_count >= impl_->accepted; });
}

int AgentControl::connections_accepted() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->accepted;
}

int AgentControl::auth_lines_seen() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->auth_seen;
}

int AgentControl::auth_mismatches() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->mismatches;
}

int AgentControl::sessions_ready() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->ready_sent;
}

std::string AgentControl::last_auth_line() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->last_auth;
}

void AgentControl::send_line(const std::string& line) { send_raw(line + "\n"); }

// Returns before anything is written; the posted task holds its own copy of the bytes. They go to
// each connection open at the time it runs, whether or not its auth line has arrived.
void AgentControl::send_raw(const std::string& bytes) {
    asio::post(impl_->io, [this, bytes] { impl_->each_open([&](auto& conn) { impl_->write(conn, bytes); }); });
}

void AgentControl::close_connections() {
    asio::post(impl_->io, [this] { impl_->each_open([this](auto& conn) { impl_->close(conn, false); }); });
}

void AgentControl::reset_connections() {
    asio::post(impl_->io, [this] { impl_->each_open([this](auto& conn) { impl_->close(conn, true); }); });
}

// While paused, unread data stays in the socket buffers, and once these are full TCP flow control
// holds the sender back. Lines of a read that has already completed are still handled.
void AgentControl::pause_reading(bool paused) {
    asio::post(impl_->io, [this, paused] {
        impl_->paused = paused;
        if (paused) {
            // Stop the pending read too; what it already took stays in the buffer.
            impl_->each_open([](auto& conn) {
                std::error_code ignored;
                conn->socket.cancel(ignored);
            });
        } else {
            impl_->each_open([this](auto& conn) {
                // Covers connections whose read was cancelled and those accepted during the pause,
                // which have not read yet.
                if (!conn->reading) impl_->read_next(conn);
            });
        }
    });
}

}  // namespace tw::sim
