#pragma once
// A simulator of the service's HTTP API on loopback, for tests: every
// endpoint the engine calls, with scripted answers per endpoint (status, body,
// delay, closing without an answer, a body cut short), a log of every request
// with its headers and the id of the connection it came on, and optional TLS.
//
// Endpoints are rows of a route table (name, method, path pattern, answer);
// a component with behaviour of its own (a control bridge, say) adds its rows
// with add_route and a handler, without touching the standard ones.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tw::sim {

// Names of the standard endpoints.
inline constexpr const char* kSessionsActive = "sessions_active";       // GET /api/sessions/active
inline constexpr const char* kAuthMe = "auth_me";                       // GET /api/auth/me
inline constexpr const char* kIceCandidateGet = "ice_candidate_get";    // GET /api/ice/candidate?session_id=
inline constexpr const char* kIceCandidatePost = "ice_candidate_post";  // POST /api/ice/candidate
inline constexpr const char* kIceConfig = "ice_config";                 // GET /api/ice[?session_id=]
inline constexpr const char* kRelays = "relays";                        // GET /api/relays
inline constexpr const char* kDiagnosticsLogs = "diagnostics_logs";     // POST /api/diagnostics/logs
inline constexpr const char* kControlWrite = "control_write";           // POST /api/control/{session}/write
inline constexpr const char* kControlRead = "control_read";             // GET /api/control/{session}/read?timeout=

struct Answer {
    enum class Kind {
        Normal,    // status, headers and body
        Drop,      // close the connection without any answer
        Hang,      // never answer; the connection is closed when the client gives up or the simulator stops
        Truncate,  // the head with the whole body's Content-Length, then `truncate_at` bytes, then close
    };
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;  // wait this long before answering (or dropping)
    Kind kind = Kind::Normal;
    std::size_t truncate_at = 0;

    static Answer json(int status, std::string body) {
        Answer a;
        a.status = status;
        a.body = std::move(body);
        return a;
    }
    static Answer drop() {
        Answer a;
        a.kind = Kind::Drop;
        return a;
    }
    static Answer hang() {
        Answer a;
        a.kind = Kind::Hang;
        return a;
    }
};

struct LoggedRequest {
    std::uint64_t seq = 0;            // order of arrival, from 1
    std::uint64_t connection_id = 0;  // equal for requests that came on one transport connection
    std::string endpoint;             // route name; empty when no route matched
    std::string method;
    std::string target;               // path and query exactly as on the request line
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // as received (names as sent)
    std::string body;
    bool tls = false;

    // The value of a header (names compared without case); empty when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    // A query parameter as sent (not decoded); empty when absent.
    std::string query_param(const std::string& name) const;
};

struct Route {
    std::string name;
    std::string method;        // "GET" or "POST"
    std::string path_pattern;  // ECMAScript regex matched against the whole path (without query)
    Answer default_answer;
    // When set, answers requests that have no scripted answer waiting.
    std::function<Answer(const LoggedRequest&)> handler;
};

// The standard routes with their default answers.
std::vector<Route> standard_routes();

class ServiceSim {
public:
    struct Options {
        std::string bind_address = "127.0.0.1";
        std::uint16_t port = 0;           // 0: a free port
        std::string tls_cert_file;        // PEM; TLS when both files are given
        std::string tls_key_file;
        std::string expected_token;       // when set, other bearer tokens get 401
        bool standard = true;             // start with the standard routes
    };

    ServiceSim();
    explicit ServiceSim(Options options);
    ~ServiceSim();
    ServiceSim(const ServiceSim&) = delete;
    ServiceSim& operator=(const ServiceSim&) = delete;

    // Binds and starts serving on a thread of its own; false when it cannot.
    bool start();
    // Closes every client connection and stops; safe to call twice.
    void stop();

    std::uint16_t port() const { return port_; }
    bool tls() const;
    // "127.0.0.1:port", the engine's backend host text for this simulator.
    std::string host_text() const;

    // Adds a route, or replaces the one with the same name. A request goes to
    // the last added route that matches it, so an added route takes over the
    // paths of a standard one.
    void add_route(Route route);
    bool has_route(const std::string& name) const;
    // Requests to a route without this bearer token get 401 (empty: no check).
    void set_expected_token(std::string token);
    // The answer for every later request of the endpoint (after any queued ones).
    void set_answer(const std::string& endpoint, Answer answer);
    // One answer for the next request of the endpoint; queued answers go first, in order.
    void push_answer(const std::string& endpoint, Answer answer);

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests_for(const std::string& endpoint) const;
    // Distinct transport connections seen so far.
    std::size_t connection_count() const;
    // Waits until the endpoint has seen `count` requests; false when the time ran out.
    bool wait_for_requests(const std::string& endpoint, std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_log();

    // Called after each request has been logged (from the serving thread).
    void on_request(std::function<void(const LoggedRequest&)> observer);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace tw::sim
