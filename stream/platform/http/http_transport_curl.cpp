// The HTTP transport on libcurl. Each Connection owns one easy handle and one
// multi handle; the multi handle holds the transport connection between
// requests, so a long-lived Connection reuses it by keep-alive. The transfer is
// driven step by step through the multi interface so that each step (send,
// answer head, each body read) has its own time-out in milliseconds, as the
// service client expects of its transport.
#include "platform/http/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tw::http {
namespace {

using Clock = std::chrono::steady_clock;

// Guards g_extra_ca_file, which any thread may set while another one sends. Readers take a copy
// under the lock, so no reference to the string leaves it.
std::mutex g_ca_mutex;
std::string g_extra_ca_file;

std::once_flag g_global_init_once;
CURLcode g_global_init_result = CURLE_OK;

// Runs libcurl's process-wide set-up once, however many sessions are opened at the same time. The
// result is kept, so a failed set-up is reported to every later Session::open and is not tried
// again.
CURLcode global_init() {
    std::call_once(g_global_init_once, [] {
        g_global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT);
#ifdef TW_TEST_HOOKS
        // Test builds only: end-to-end runs trust the simulators' test CA.
        if (const char* ca = std::getenv("TW_TEST_CA_FILE"); ca && *ca) {
            std::lock_guard lock(g_ca_mutex);
            // A file set earlier through set_extra_ca_file wins over the environment variable.
            if (g_extra_ca_file.empty()) g_extra_ca_file = ca;
        }
#endif
    });
    return g_global_init_result;
}

// Takes an unsigned char because a plain char may be signed: a UTF-8 byte such as 0xC3 would then
// be negative and count as a control character.
bool is_blank_or_control(unsigned char c) { return c <= 0x20 || c == 0x7f; }

}  // namespace

void set_extra_ca_file(std::string path) {
    std::lock_guard lock(g_ca_mutex);
    g_extra_ca_file = std::move(path);
}

std::string extra_ca_file() {
    std::lock_guard lock(g_ca_mutex);
    return g_extra_ca_file;
}

bool host_text_acceptable(std::string_view host) {
    if (host.empty()) return false;
    for (unsigned char c : host) {
        if (c == '@' || c == '/' || c == '\\' || is_blank_or_control(c)) return false;
    }
    return true;
}

bool path_acceptable(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    return std::none_of(path.begin(), path.end(), [](char c) { return is_blank_or_control(static_cast<unsigned char>(c)); });
}

// ---------------------------------------------------------------------------

struct Session::Impl {
    std::string agent;
    ProxyMode proxy = ProxyMode::Automatic;
    // Read through the connection at each step, so a change reaches later waits of a request
    // already sent; only its connect time-out is fixed at send.
    int timeout_ms = 0;  // 0: the defaults
};

Session::Session() : impl_(std::make_unique<Impl>()) {}
Session::~Session() = default;

std::unique_ptr<Session> Session::open(std::string_view agent, ProxyMode proxy, Code& code) {
    code = global_init();
    if (code != CURLE_OK) return nullptr;
    std::unique_ptr<Session> session(new Session());
    session->impl_->agent = std::string(agent);
    session->impl_->proxy = proxy;
    return session;
}

void Session::set_timeouts(int ms) { impl_->timeout_ms = ms > 0 ? ms : 0; }

// ---------------------------------------------------------------------------

struct Connection::Impl {
    // Points into the Session and is not owned, which is why the session has to outlive the
    // connection.
    const Session::Impl* session = nullptr;
    CURLU* base = nullptr;  // host and port; scheme and path are set per request
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // Set while a Request holds the single easy handle. A second request would reset that handle
    // in the middle of the first one's transfer, so Request::open refuses it.
    bool busy = false;
    long connects = 0;

    // The easy handle goes before the multi handle, whose clean-up closes the cached transport
    // connections. Null checks cover a connect that failed halfway.
    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (base) curl_url_cleanup(base);
    }
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}
Connection::~Connection() = default;

std::unique_ptr<Connection> Connection::connect(Session& session, std::string_view host, std::uint16_t port,
                                                Code& code) {
    code = kOk;
    if (!host_text_acceptable(host)) {
        code = kCodeBadTarget;
        return nullptr;
    }
    std::unique_ptr<Connection> connection(new Connection());
    Impl& c = *connection->impl_;
    c.session = session.impl_.get();
    c.base = curl_url();
    c.multi = curl_multi_init();
    c.easy = curl_easy_init();
    // When just some of the three could be made, the Connection's destructor frees those.
    if (!c.base || !c.multi || !c.easy) {
        code = kCodeInit;
        return nullptr;
    }
    const std::string host_text(host);
    // The port is stored explicitly, so switching the scheme to https for a request does not
    // change it. Port 0 becomes 80.
    const std::string port_text = std::to_string(port == 0 ? 80 : port);
    // The scheme here is a placeholder that Request::open overwrites in its own copy. Setting the
    // host now reports one the URL parser refuses before any request is made.
    if (curl_url_set(c.base, CURLUPART_SCHEME, "http", 0) != CURLUE_OK ||
        curl_url_set(c.base, CURLUPART_HOST, host_text.c_str(), 0) != CURLUE_OK ||
        curl_url_set(c.base, CURLUPART_PORT, port_text.c_str(), 0) != CURLUE_OK) {
        code = kCodeBadTarget;
        return nullptr;
    }
    return connection;
}

long Connection::connects_made() const { return impl_->connects; }

// ---------------------------------------------------------------------------

struct Request::Impl {
    // Stays null until Request::open has succeeded, so destroying a half-built request leaves the
    // connection untouched.
    Connection::Impl* conn = nullptr;
    Verb verb = Verb::Get;
    bool secure = false;
    CURLU* url = nullptr;
    std::string target;  // the path and query exactly as the caller gave them
    curl_slist* headers = nullptr;
    bool has_content_type = false;
    // Sticky: once a header was refused, send fails even if later headers are accepted, so a
    // request never goes out with part of its headers.
    bool headers_refused = false;

    // A copy of the caller's bytes, since libcurl may still ask for them after send has returned.
    std::string body;
    std::size_t body_offset = 0;

    bool started = false;        // handed to the multi handle
    bool connected = false;      // the transport connection is up, the request is going out
    bool body_sent = false;      // every body byte was handed to the transport
    bool head_complete = false;  // a final (non-1xx) answer head has come
    bool done = false;
    CURLcode done_code = CURLE_OK;
    bool too_large = false;
    long status = 0;

    std::string buffer;  // body bytes received and not yet read
    // Counts the whole body, not what is buffered now; reading does not lower it. The size limit
    // therefore holds for the answer as a whole.
    std::size_t body_received = 0;
    Clock::time_point last_activity = Clock::now();

    ~Impl() {
        if (conn) {
            if (started) {
                long connects = 0;
                // The count must be read before the easy handle is reset for the next request. It
                // is 1 for a newly opened transport connection and 0 for a reused one.
                if (curl_easy_getinfo(conn->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) conn->connects += connects;
                // Removing an unfinished transfer closes its transport connection;
                // a finished one goes back to the connection's cache.
                curl_multi_remove_handle(conn->multi, conn->easy);
            }
            conn->busy = false;
        }
        // Freed after the handle was removed, because libcurl keeps pointers to the header list
        // and the URL during a transfer instead of copying them.
        if (headers) curl_slist_free_all(headers);
        if (url) curl_url_cleanup(url);
    }

    void touch() { last_activity = Clock::now(); }

    int connect_timeout_ms() const {
        return conn->session->timeout_ms > 0 ? conn->session->timeout_ms : kDefaultConnectTimeoutMs;
    }
    int send_timeout_ms() const {
        return conn->session->timeout_ms > 0 ? conn->session->timeout_ms : kDefaultSendTimeoutMs;
    }
    int receive_timeout_ms() const {
        return conn->session->timeout_ms > 0 ? conn->session->timeout_ms : kDefaultReceiveTimeoutMs;
    }

    // Puts too_large first, since libcurl reports a body callback that returned 0 as a plain write
    // error. A transfer that ended without error but did not meet the caller's condition counts as
    // no answer.
    Code failure_code() const {
        if (too_large) return kCodeBodyTooLarge;
        return done_code != CURLE_OK ? static_cast<Code>(done_code) : kCodeNothingCame;
    }

    // Ends the transfer for good and keeps the reason, so later steps report the same code.
    // Clearing started stops the destructor from removing the handle and adding its connects a
    // second time.
    void abort_transfer(CURLcode why) {
        if (started) {
            long connects = 0;
            if (curl_easy_getinfo(conn->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) conn->connects += connects;
            curl_multi_remove_handle(conn->multi, conn->easy);
            started = false;
        }
        done = true;
        done_code = why;
    }

    // Drives the transfer until `ready` holds, the transfer ends, or nothing
    // moved for `idle_timeout_ms` once connected (connecting itself is bounded
    // by the connect time-out given to libcurl).
    template <typename Ready>
    Code pump(Ready ready, int idle_timeout_ms) {
        for (;;) {
            if (started && !done) {
                int running = 0;
                if (curl_multi_perform(conn->multi, &running) != CURLM_OK) {
                    abort_transfer(CURLE_RECV_ERROR);
                } else {
                    int left = 0;
                    // The multi handle reports the end of a transfer just once, so the result is
                    // stored in done and done_code for later calls.
                    while (CURLMsg* msg = curl_multi_info_read(conn->multi, &left)) {
                        if (msg->msg == CURLMSG_DONE && msg->easy_handle == conn->easy) {
                            done = true;
                            done_code = msg->data.result;
                        }
                    }
                }
            }
            // Tested before done, because one perform call can both deliver the awaited bytes and
            // finish the transfer. A short answer that is already complete must still count as
            // success.
            if (ready()) return kOk;
            if (done) return failure_code();
            int wait_ms = 1000;
            // Until on_connected has run there is no idle limit here: the loop wakes at least once
            // a second and libcurl's connect time-out ends the transfer.
            if (connected) {
                const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_activity);
                if (idle.count() >= idle_timeout_ms) {
                    abort_transfer(CURLE_OPERATION_TIMEDOUT);
                    return kCodeTimedOut;
                }
                // Sleeps no longer than the idle time left. With a limit of 30000 ms, 10000 ms
                // idle gives a wait of 1000, and 29400 ms idle gives 600.
                wait_ms = static_cast<int>(std::min<long long>(wait_ms, idle_timeout_ms - idle.count()));
            }
            if (curl_multi_poll(conn->multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
                abort_transfer(CURLE_RECV_ERROR);
                return failure_code();
            }
        }
    }

    // Called once per header line; the blank line marks the end of a head. A 100 head is passed
    // over and the following 200 completes it. A proxy's CONNECT head would look the same, so send
    // has libcurl suppress those.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t length = size * count;
        self->touch();
        const std::string_view line(data, length);
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(self->conn->easy, CURLINFO_RESPONSE_CODE, &code);
            // An interim 1xx head is followed by the real one.
            if (code < 100 || code >= 200) {
                self->head_complete = true;
                self->status = code;
            }
        }
        return length;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t length = size * count;
        self->touch();
        // The limit is 33554432 bytes: with 33554430 received, a piece of 2 still fits and a piece
        // of 3 ends the transfer with nothing of it stored.
        if (self->body_received + length > kMaxBodyBytes) {
            self->too_large = true;
            return 0;  // makes libcurl end the transfer
        }
        // An exception must not pass through libcurl's C frames, so running out of memory is
        // reported like a body that is too large.
        try {
            self->buffer.append(data, length);
        } catch (...) {
            self->too_large = true;
            return 0;
        }
        self->body_received += length;
        return length;
    }

    // Hands out the body in pieces: 10 bytes with room for 4 go as 4, 4 and 2. Returning 0 tells
    // libcurl that the body has ended.
    static size_t on_read_body(char* out, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t room = size * count;
        const size_t n = std::min(room, self->body.size() - self->body_offset);
        std::copy_n(self->body.data() + self->body_offset, n, out);
        self->body_offset += n;
        // Means libcurl has taken the last byte, not that the peer has received it.
        if (self->body_offset == self->body.size()) self->body_sent = true;
        self->touch();
        return n;
    }

    // libcurl calls this once the connection is usable, after any TLS handshake and also when it
    // is reused, just before the request goes out. Touching the clock here keeps connecting time
    // out of the send time-out.
    static int on_connected(void* user, char*, char*, int, int) {
        auto* self = static_cast<Impl*>(user);
        self->connected = true;
        self->touch();
        return CURL_PREREQFUNC_OK;
    }
};

Request::Request() : impl_(std::make_unique<Impl>()) {}
Request::~Request() = default;

std::unique_ptr<Request> Request::open(Connection& connection, Verb verb, std::string_view path, bool secure,
                                       Code& code) {
    code = kOk;
    Connection::Impl& c = *connection.impl_;
    if (c.busy) {
        code = kCodeBadArgument;
        return nullptr;
    }
    if (!path_acceptable(path)) {
        code = kCodeBadTarget;
        return nullptr;
    }
    std::unique_ptr<Request> request(new Request());
    Impl& r = *request->impl_;
    r.verb = verb;
    r.secure = secure;
    r.url = curl_url_dup(c.base);
    if (!r.url) {
        code = kCodeInit;
        return nullptr;
    }
    // Splits the path for the URL parser: "/a?b=1" gives the path "/a" and the query "b=1".
    // Without a '?' the whole text is the path.
    const auto query_at = path.find('?');
    const std::string path_part(path.substr(0, query_at));
    if (curl_url_set(r.url, CURLUPART_SCHEME, secure ? "https" : "http", 0) != CURLUE_OK ||
        curl_url_set(r.url, CURLUPART_PATH, path_part.c_str(), 0) != CURLUE_OK) {
        code = kCodeBadTarget;
        return nullptr;
    }
    if (query_at != std::string_view::npos) {
        const std::string query(path.substr(query_at + 1));
        if (curl_url_set(r.url, CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK) {
            code = kCodeBadTarget;
            return nullptr;
        }
    }
    r.target.assign(path);
    // Claimed last, after every step that can fail, so a failed open never leaves the connection
    // busy.
    r.conn = &c;
    c.busy = true;
    return request;
}

// Splits the block at each CR LF: "A: 1\r\nB: 2" gives two lines, while "A: 1\nB: 2" is one line
// holding a lone LF and is refused. Lines before a refused one stay in the list, but send will not
// use them.
bool Request::add_headers(std::string_view block) {
    Impl& r = *impl_;
    if (r.started) return false;
    while (!block.empty()) {
        const auto end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
        if (line.empty()) continue;
        // The length 3 is given explicitly, as the NUL would otherwise end the set after CR and
        // LF.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
            line.find(':') == std::string_view::npos) {
            r.headers_refused = true;
            return false;
        }
        constexpr std::string_view kContentType = "content-type:";
        // Compares without regard to case, so send knows whether the caller chose a Content-Type
        // and does not switch it off.
        if (line.size() >= kContentType.size() &&
            std::equal(kContentType.begin(), kContentType.end(), line.begin(),
                       [](char a, char b) { return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b))); })) {
            r.has_content_type = true;
        }
        // libcurl copies the text, so the temporary string may go. On failure it returns null and
        // leaves the old list intact, hence the check before r.headers is replaced.
        curl_slist* next = curl_slist_append(r.headers, std::string(line).c_str());
        if (!next) {
            r.headers_refused = true;
            return false;
        }
        r.headers = next;
    }
    return true;
}

bool Request::add_header(std::string_view name, std::string_view value) {
    constexpr std::string_view kBreaks("\r\n\0", 3);
    // Checked here, before joining, because a CR LF inside the value would look like a regular
    // line end to add_headers. A colon in the name would move the point where the name ends.
    if (name.empty() || name.find_first_of(kBreaks) != std::string_view::npos ||
        name.find(':') != std::string_view::npos || value.find_first_of(kBreaks) != std::string_view::npos) {
        impl_->headers_refused = true;
        return false;
    }
    std::string line(name);
    line += ": ";
    line += value;
    return add_headers(line);
}

Code Request::send(std::string_view body) {
    Impl& r = *impl_;
    // A request is sent at most once: started blocks a second send, and done blocks one after a
    // transfer that was aborted.
    if (r.headers_refused || r.started || r.done) return kCodeBadArgument;
    CURL* easy = r.conn->easy;
    const Session::Impl& session = *r.conn->session;
    // Drops every option of the previous request, so a GET after a POST inherits no body settings.
    // Live transport connections are kept.
    curl_easy_reset(easy);

    // Only the headers the caller asked for: libcurl's own Accept, Expect and
    // form Content-Type are switched off.
    for (const char* off : {"Accept:", "Expect:"}) {
        curl_slist* next = curl_slist_append(r.headers, off);
        if (!next) return kCodeInit;
        r.headers = next;
    }
    if (r.verb == Verb::Post && !r.has_content_type) {
        curl_slist* next = curl_slist_append(r.headers, "Content-Type:");
        if (!next) return kCodeInit;
        r.headers = next;
    }

    const std::string ca_file = extra_ca_file();
    CURLcode rc = CURLE_OK;
    // Keeps the first error and skips the options after it, so the single check below covers them
    // all.
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_CURLU, r.url);
    // The URL parser would normalise escapes in the path; the request line
    // carries the path exactly as built.
    set(CURLOPT_REQUEST_TARGET, r.target.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, session.agent.c_str());
    set(CURLOPT_HTTPHEADER, r.headers);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) set(CURLOPT_CAINFO, ca_file.c_str());
    // In Automatic mode the option is left alone and libcurl reads the proxy variables itself.
    if (session.proxy == ProxyMode::None) set(CURLOPT_PROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout_ms()));
    set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
    set(CURLOPT_HEADERDATA, &r);
    set(CURLOPT_WRITEFUNCTION, &Impl::on_body);
    set(CURLOPT_WRITEDATA, &r);
    set(CURLOPT_PREREQFUNCTION, &Impl::on_connected);
    set(CURLOPT_PREREQDATA, &r);
    if (r.verb == Verb::Post) {
        r.body.assign(body);
        r.body_offset = 0;
        // An empty body counts as sent from the start, so send then waits just for the connection.
        r.body_sent = r.body.empty();
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        set(CURLOPT_READFUNCTION, &Impl::on_read_body);
        set(CURLOPT_READDATA, &r);
    } else {
        r.body_sent = true;
        set(CURLOPT_HTTPGET, 1L);
    }
    if (rc != CURLE_OK) return static_cast<Code>(rc);

    if (curl_multi_add_handle(r.conn->multi, easy) != CURLM_OK) return kCodeInit;
    r.started = true;
    r.touch();
    // Returns once the request is on its way, without waiting for the answer. A complete head also
    // ends the wait, since a server may answer, for example with 413, before it has taken the
    // whole body.
    return r.pump([&r] { return (r.connected && r.body_sent) || r.head_complete; }, r.send_timeout_ms());
}

Code Request::receive_response() {
    Impl& r = *impl_;
    // A transfer that has already failed passes this check, so the caller gets its failure code
    // instead of an ordering error.
    if (!r.started && !r.done) return kCodeBadArgument;
    // Restarts the idle clock, so time the caller spent between the steps is not charged to the
    // server.
    r.touch();
    return r.pump([&r] { return r.head_complete; }, r.receive_timeout_ms());
}

bool Request::query_status(int& status) const {
    // The status stays readable after the head has come, even if the body fails later.
    if (!impl_->head_complete) return false;
    status = static_cast<int>(impl_->status);
    return true;
}

Code Request::query_data_available(std::size_t& available) {
    Impl& r = *impl_;
    available = 0;
    if (!r.head_complete) return kCodeBadArgument;
    // Buffered bytes are reported without touching the network. A transfer that failed after
    // delivering some therefore hands those out first, and the failure shows once the buffer is
    // empty.
    if (r.buffer.empty()) {
        r.touch();
        // An empty buffer is success only when the transfer ended without error; that is the end
        // of the body, with available left at 0.
        const Code code = r.pump([&r] { return !r.buffer.empty() || (r.done && r.done_code == CURLE_OK); },
                                 r.receive_timeout_ms());
        if (code != kOk && r.buffer.empty()) return code;
    }
    available = r.buffer.size();
    return kOk;
}

Code Request::read_data(std::string& out, std::size_t max, std::size_t& read) {
    Impl& r = *impl_;
    // Does no waiting: an empty buffer gives 0 bytes and kOk, so query_data_available has to come
    // first to fetch more.
    read = std::min(max, r.buffer.size());
    try {
        out.append(r.buffer, 0, read);
    } catch (...) {
        // Nothing has been erased yet at this point, so the bytes stay buffered when the append
        // fails.
        read = 0;
        return kCodeBodyTooLarge;
    }
    r.buffer.erase(0, read);
    return kOk;
}

}  // namespace tw::http
