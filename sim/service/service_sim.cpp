/*
 * Runs an HTTP or HTTPS server whose every registered method leads to one handler, which logs the
 * request, picks an answer by route and then sends, delays, damages or withholds it. Tests change
 * routes and answers and read the log from other threads while httplib's workers are serving, so
 * one mutex guards that state and one condition variable announces both new requests and the stop.
 * Connections are cut by finding their sockets among the process's own descriptors. Stopping first
 * wakes held requests and cuts connections, because the server thread can be joined only once its
 * workers are free.
 */
#include "sim/service/service_sim.h"

#include <httplib.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

namespace tw::sim {
namespace {

// The size check comes first because std::equal reads as many characters of b as a has. The casts
// are needed since tolower is undefined for negative char values.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Other families, such as Unix sockets, give 0, which never equals the port of a started server.
std::uint16_t socket_port(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return 0;
}

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
// Looking at every descriptor of the process touches descriptors that other
// threads open and close; the kernel serialises that, but ThreadSanitizer
// would count it as a race on the descriptor.
struct IgnoreFdAccesses {
    // The destructor ends the two ignore regions in reverse order, so the object's scope must
    // enclose every descriptor access it is meant to cover.
    IgnoreFdAccesses() {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    ~IgnoreFdAccesses() {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
};
#else
struct IgnoreFdAccesses {};
#endif

// The server-side sockets of this process that are connected to clients on
// `local_port`, optionally only the one whose peer uses `peer_port`. httplib
// does not hand its sockets to handlers; dropping a connection without an
// answer needs the socket itself.
std::vector<int> server_sockets(std::uint16_t local_port, int peer_port) {
    // Must stay alive for the whole scan, which touches descriptors that belong to other threads.
    [[maybe_unused]] IgnoreFdAccesses ignore;
    std::vector<int> found;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that opendir itself uses
        // for this listing.
        if (!end || *end != '\0' || fd < 0 || fd == dirfd(dir)) continue;
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t len = sizeof local;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        if (socket_port(local) != local_port) continue;
        len = sizeof peer;
        // The listening socket has the same local port but no peer, so getpeername fails and it is
        // left out.
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        // A negative peer port matches every client.
        if (peer_port >= 0 && socket_port(peer) != peer_port) continue;
        found.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    return found;
}

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        // A handler the host program installed itself is left in place; only the default action,
        // which ends the process, is replaced.
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            // Writing an answer to a connection the simulator has cut must not end the process.
            signal(SIGPIPE, SIG_IGN);
        }
    });
}

}  // namespace

// Returns the first header of that name, ignoring case. A missing header and an empty one both
// give an empty string; has_header tells them apart.
std::string LoggedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return {};
}

bool LoggedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Walks the pairs after "?" and returns the first match as it was sent, without percent-decoding.
// For "/r?x&timeout=5", the pair "x" has no "=" and is passed over, then "timeout" gives "5". A
// name without a value gives an empty string, just like a missing one.
std::string LoggedRequest::query_param(const std::string& name) const {
    const auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string_view query = std::string_view(target).substr(q + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

std::vector<Route> standard_routes() {
    const Answer not_scripted = Answer::json(404, R"({"detail":"Not scripted"})");
    // Nothing to read: a short wait, then "no content", so a reader polling it does not spin.
    Answer quiet_read = Answer::json(204, "");
    // With neither body nor content type, the handler sets no content at all, so the 204 carries
    // no Content-Type.
    quiet_read.content_type.clear();
    quiet_read.delay_ms = 100;
    return {
        {kSessionsActive, "GET", "/api/sessions/active",
         Answer::json(200, R"({"id":"sim-session","status":"running","durationSec":0,"costCents":0,"serverHostname":"sim-host"})"),
         nullptr},
        {kAuthMe, "GET", "/api/auth/me",
         Answer::json(200, R"({"user":{"displayName":"Sim Player","email":"player@example.test","role":"client","balanceCents":10000}})"),
         nullptr},
        {kIceCandidateGet, "GET", "/api/ice/candidate", not_scripted, nullptr},
        {kIceCandidatePost, "POST", "/api/ice/candidate", Answer::json(200, R"({"delivered":true})"), nullptr},
        {kIceConfig, "GET", "/api/ice", not_scripted, nullptr},
        {kRelays, "GET", "/api/relays", not_scripted, nullptr},
        {kDiagnosticsLogs, "POST", "/api/diagnostics/logs", Answer::json(201, R"({"id":"sim-log-1"})"), nullptr},
        // Scripted rows only; a control bridge that carries the bytes adds its own routes.
        {kControlWrite, "POST", "/api/control/[^/]+/write", Answer::json(200, ""), nullptr},
        {kControlRead, "GET", "/api/control/[^/]+/read", quiet_read, nullptr},
    };
}

// The mutex guards the routes, the log, the connection ids, the sequence number, the observer and
// the expected token. The certificate paths do not change after construction, so tls() reads them
// without the lock.
struct ServiceSim::Impl {
    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    // Set before the server thread starts, so handlers can read it without the lock.
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // new requests, and stop (wakes delays and hangs)
    struct RouteEntry {
        Route route;
        std::regex pattern;
        // Each queued answer serves one request and goes before the route's handler and its
        // default answer.
        std::deque<Answer> queued;
    };
    std::vector<RouteEntry> routes;
    std::vector<LoggedRequest> log;
    std::map<std::string, std::uint64_t> connection_ids;  // "addr:port" of the peer -> id
    std::uint64_t next_seq = 1;
    std::function<void(const LoggedRequest&)> observer;

    // The caller must hold the mutex, and may use the pointer only while holding it, because
    // adding a route can move the entries.
    RouteEntry* find_route(const std::string& name) {
        for (auto& r : routes) {
            if (r.route.name == name) return &r;
        }
        return nullptr;
    }
    const RouteEntry* find_route(const std::string& name) const {
        return const_cast<Impl*>(this)->find_route(name);
    }

    // Waits up to `ms` or until the simulator stops; true when it stops.
    bool wait_or_stop(int ms) {
        std::unique_lock lock(mutex);
        // New requests notify the same condition variable; the predicate makes the wait go on
        // after such a wake-up.
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping.load(); });
    }

    // Shuts the sockets down but does not close them: httplib still owns the descriptors, and
    // closing one here could let its number be reused under httplib.
    void cut_connection(int peer_port) {
        const auto fds = server_sockets(port, peer_port);
        [[maybe_unused]] IgnoreFdAccesses ignore;
        for (int fd : fds) shutdown(fd, SHUT_RDWR);
    }

    // True when the client closed its side of the connection (or it is gone).
    bool client_gone(int peer_port) {
        const auto fds = server_sockets(port, peer_port);
        if (fds.empty()) return true;
        [[maybe_unused]] IgnoreFdAccesses ignore;
        // POLLRDHUP reports that the peer has closed its sending side, even while unread bytes
        // remain. The zero time-out makes this a check and not a wait.
        pollfd p{fds.front(), POLLRDHUP, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    // Holds the request until the client closes its side or the simulator stops.
    void hang(int peer_port) {
        // A closing client does not signal the condition variable, so it is looked for every 20
        // ms; a stop ends the wait at once.
        while (!client_gone(peer_port) && !wait_or_stop(20)) {
        }
        cut_connection(peer_port);
    }

    // Runs on httplib's worker threads, several at a time. Matching and logging happen under the
    // lock; everything that can take long or call foreign code comes after it.
    void handle(const httplib::Request& req, httplib::Response& res) {
        LoggedRequest entry;
        entry.method = req.method;
        entry.target = req.target;
        entry.path = req.path;
        entry.body = req.body;
        entry.tls = tls();
        for (const auto& [key, value] : req.headers) {
            // httplib adds these entries to the headers itself; the client did not send them.
            if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
            entry.headers.emplace_back(key, value);
        }

        // Stays in force when no route matches. Such a request is logged with an empty endpoint
        // and gets 404 even when its token is wrong.
        Answer answer = Answer::json(404, R"({"detail":"Not Found"})");
        std::function<Answer(const LoggedRequest&)> handler;
        std::function<void(const LoggedRequest&)> notify;
        {
            std::lock_guard lock(mutex);
            const std::string peer = req.remote_addr + ":" + std::to_string(req.remote_port);
            // A known peer keeps its id, a new one gets the next number: two connections get 1 and
            // 2, and a later request on the first is logged with 1 again.
            auto [it, inserted] = connection_ids.emplace(peer, connection_ids.size() + 1);
            entry.connection_id = it->second;
            entry.seq = next_seq++;
            const bool authorized = options.expected_token.empty() ||
                                    entry.header("Authorization") == "Bearer " + options.expected_token;
            // Searched from the newest route back, so a route added later wins over an earlier one
            // whose pattern also fits.
            for (auto it_route = routes.rbegin(); it_route != routes.rend(); ++it_route) {
                RouteEntry& r = *it_route;
                // The pattern must match the whole path, so "/api/ice" does not catch
                // "/api/ice/candidate".
                if (r.route.method != req.method || !std::regex_match(req.path, r.pattern)) continue;
                entry.endpoint = r.route.name;
                // Tested before the queue, so a refused request does not use up a scripted answer.
                if (!authorized) {
                    answer = Answer::json(401, R"({"detail":"Not authenticated"})");
                } else if (!r.queued.empty()) {
                    answer = std::move(r.queued.front());
                    r.queued.pop_front();
                } else if (r.route.handler) {
                    handler = r.route.handler;
                } else {
                    answer = r.route.default_answer;
                }
                break;
            }
            log.push_back(entry);
            // Copied so that the observer can be called without the lock; it may then call the
            // simulator's own methods without deadlock.
            notify = observer;
        }
        // The request is in the log by now, so wait_for_requests can return before the answer has
        // gone out.
        changed.notify_all();
        if (notify) notify(entry);

        // Also called without the lock. Its answer passes through the same delay and kind handling
        // as a scripted one.
        if (handler) answer = handler(entry);

        // A stop during the delay cuts the connection, so the client does not get the late answer.
        if (answer.delay_ms > 0 && wait_or_stop(answer.delay_ms)) {
            cut_connection(req.remote_port);
            return;
        }
        switch (answer.kind) {
        case Answer::Kind::Drop:
            cut_connection(req.remote_port);
            return;
        case Answer::Kind::Hang:
            hang(req.remote_port);
            return;
        case Answer::Kind::Truncate: {
            res.status = answer.status;
            for (const auto& [k, v] : answer.headers) res.set_header(k, v);
            const std::string body = answer.body;
            // The announced length is the full body while only the cut part is sent: a body of 10
            // bytes with truncate_at 4 promises 10 and delivers 4. A cut beyond the end is held to
            // the body's size.
            const std::size_t cut = std::min(answer.truncate_at, body.size());
            // The provider runs after this function has returned, so it captures its own copy of
            // the body.
            res.set_content_provider(body.size(), answer.content_type,
                                     [body, cut](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         if (cut > 0) sink.write(body.data(), cut);
                                         return false;  // httplib closes the connection here
                                     });
            return;
        }
        case Answer::Kind::Normal:
            break;
        }
        res.status = answer.status;
        for (const auto& [k, v] : answer.headers) res.set_header(k, v);
        if (!answer.body.empty() || !answer.content_type.empty()) res.set_content(answer.body, answer.content_type);
    }

    bool tls() const { return !options.tls_cert_file.empty() && !options.tls_key_file.empty(); }
};

ServiceSim::ServiceSim() : ServiceSim(Options{}) {}

ServiceSim::ServiceSim(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // Without the standard routes, every request gets 404 until add_route is called.
    if (impl_->options.standard) {
        for (auto& route : standard_routes()) add_route(std::move(route));
    }
}

// The server thread and the handlers use a plain pointer to the Impl, so they must have finished
// before it is destroyed.
ServiceSim::~ServiceSim() { stop(); }

bool ServiceSim::tls() const { return impl_->tls(); }

std::string ServiceSim::host_text() const { return impl_->options.bind_address + ":" + std::to_string(port_); }

void ServiceSim::add_route(Route route) {
    std::lock_guard lock(impl_->mutex);
    // Compiled before anything is changed: a malformed pattern throws and leaves the routes as
    // they were.
    std::regex pattern(route.path_pattern, std::regex::ECMAScript);
    // A route with a known name is replaced in place. It keeps its position in the matching order
    // and the answers already queued for it.
    if (auto* existing = impl_->find_route(route.name)) {
        existing->route = std::move(route);
        existing->pattern = std::move(pattern);
        return;
    }
    impl_->routes.push_back({std::move(route), std::move(pattern), {}});
}

bool ServiceSim::has_route(const std::string& name) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->find_route(name) != nullptr;
}

void ServiceSim::set_expected_token(std::string token) {
    std::lock_guard lock(impl_->mutex);
    impl_->options.expected_token = std::move(token);
}

// Also removes the route's handler, which would otherwise go before the new default. Queued
// answers are still served first.
void ServiceSim::set_answer(const std::string& endpoint, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    if (auto* r = impl_->find_route(endpoint)) {
        r->route.default_answer = std::move(answer);
        r->route.handler = nullptr;
    }
}

void ServiceSim::push_answer(const std::string& endpoint, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    if (auto* r = impl_->find_route(endpoint)) r->queued.push_back(std::move(answer));
}

// Returns true at once when already running. When the server is invalid or the port cannot be
// bound, nothing is marked as running, so a later stop does nothing.
bool ServiceSim::start() {
    if (impl_->running) return true;
    ignore_sigpipe_once();
    if (tls()) {
        impl_->server = std::make_unique<httplib::SSLServer>(impl_->options.tls_cert_file.c_str(),
                                                             impl_->options.tls_key_file.c_str());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    if (!impl_->server->is_valid()) return false;
    auto& server = *impl_->server;
    // Answers go out as a head and a body; without this, Nagle and delayed acks add 40 ms to each exchange.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(10);
    server.set_read_timeout(10, 0);
    server.set_payload_max_length(64u * 1024u * 1024u);
    Impl* impl = impl_.get();
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
    // The catch-all pattern brings unknown paths to the handler too, so they are logged and
    // answered like the rest.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    int port = 0;
    // Port 0 lets the system choose a free port; callers learn it from port_.
    if (impl_->options.port == 0) {
        port = server.bind_to_any_port(impl_->options.bind_address);
    } else if (server.bind_to_port(impl_->options.bind_address, impl_->options.port)) {
        port = impl_->options.port;
    }
    if (port <= 0) return false;
    port_ = static_cast<std::uint16_t>(port);
    impl_->port = port_;
    // Cleared so that a simulator that was stopped can start again; otherwise each delay and hang
    // would end at once.
    impl_->stopping = false;
    impl_->running = true;
    impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
    // httplib ignores stop() until its loop runs; wait for that so start and
    // stop can follow each other at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server.is_running();
}

void ServiceSim::stop() {
    // The exchange lets one caller do the work; a second or concurrent call returns without
    // waiting for it.
    if (!impl_->running.exchange(false)) return;
    {
        // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing
        // the flag and going to sleep.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    // Idle keep-alive connections would hold httplib's workers until their time-out.
    impl_->cut_connection(-1);
    impl_->server->stop();
    // The thread uses the server object, so it must be joined before the reset below.
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->server.reset();
}

std::vector<LoggedRequest> ServiceSim::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// An empty endpoint name selects the requests that matched no route.
std::vector<LoggedRequest> ServiceSim::requests_for(const std::string& endpoint) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<LoggedRequest> out;
    for (const auto& r : impl_->log) {
        if (r.endpoint == endpoint) out.push_back(r);
    }
    return out;
}

// Counts the connections that appear in the log, so one that never sent a request, or whose
// requests were cleared, does not count.
std::size_t ServiceSim::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    std::set<std::uint64_t> ids;
    for (const auto& r : impl_->log) ids.insert(r.connection_id);
    return ids.size();
}

bool ServiceSim::wait_for_requests(const std::string& endpoint, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The log is counted before the first wait, so requests that came earlier satisfy it at once.
    return impl_->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                      [&](const LoggedRequest& r) { return r.endpoint == endpoint; })) >= count;
    });
}

// Sequence numbers and connection ids go on from where they were; only the logged requests are
// dropped.
void ServiceSim::clear_log() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

// An empty function removes the observer. A request that has already copied the old one may still
// call it after this returns.
void ServiceSim::on_request(std::function<void(const LoggedRequest&)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

}  // namespace tw::sim
