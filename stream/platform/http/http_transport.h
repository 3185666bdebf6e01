#pragma once
// A blocking HTTP/1.1 client with TLS, offered as the few transport steps the
// service client is written against: a session (agent name, proxy mode,
// time-outs), a connection to one host and port (no traffic yet), and requests
// on that connection (headers, send, wait for the answer head, status, body in
// pieces). A connection keeps its transport connection alive between requests,
// so a long-lived one reuses it.
//
// Every step that can fail gives a Code: 0 when it worked, otherwise the code
// of the failure (a libcurl code number), which callers print in their texts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tw::http {

using Code = int;

// Code numbers this layer itself produces (they are libcurl's numbers too).
inline constexpr Code kOk = 0;
inline constexpr Code kCodeInit = 2;             // a handle could not be created
inline constexpr Code kCodeBadTarget = 3;        // host or path refused
inline constexpr Code kCodeTimedOut = 28;        // a step waited longer than its time-out
inline constexpr Code kCodeBadArgument = 43;     // a header line or a call out of order
inline constexpr Code kCodeNothingCame = 52;     // the peer closed without an answer head
inline constexpr Code kCodeBodyTooLarge = 63;    // the answer body passed kMaxBodyBytes

// Answer bodies are kept in memory; past this size the read fails instead of
// exhausting memory.
inline constexpr std::size_t kMaxBodyBytes = 32u * 1024u * 1024u;

// Time-outs used when a session sets none (those of the platform's own HTTP stack).
inline constexpr int kDefaultConnectTimeoutMs = 60000;
inline constexpr int kDefaultSendTimeoutMs = 30000;
inline constexpr int kDefaultReceiveTimeoutMs = 30000;

enum class ProxyMode : std::uint8_t {
    Automatic,  // the environment's proxy settings (http_proxy, https_proxy, no_proxy)
    None,       // always direct
};

enum class Verb : std::uint8_t { Get, Post };

// Adds a CA certificate file (PEM) that TLS peers may chain to, besides the
// system's store. Process-wide; meant for tests that run a server with a
// certificate of their own CA. An empty path goes back to the system's store only.
// Verification itself (chain and host name) is never relaxed.
void set_extra_ca_file(std::string path);
std::string extra_ca_file();

// True when a host text names exactly one host: not empty, and none of '@',
// '/', '\\', blanks or control characters, any of which could make a URL
// parser pick another host than the one meant.
bool host_text_acceptable(std::string_view host);

// True when a request path can go on the request line as it is: starts with
// '/', no blanks and no control characters.
bool path_acceptable(std::string_view path);

class Connection;
class Request;

class Session {
public:
    // Creates a session with the agent name sent as User-Agent; null with
    // `code` set when the transport cannot be set up.
    static std::unique_ptr<Session> open(std::string_view agent, ProxyMode proxy, Code& code);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One value in milliseconds for name resolution plus connecting, for
    // sending and for receiving (each wait for the next bytes). A value of 0 or
    // less keeps the defaults above.
    void set_timeouts(int ms);

    struct Impl;

private:
    Session();
    std::unique_ptr<Impl> impl_;
    friend class Connection;
};

class Connection {
public:
    // Binds `session` (which must outlive the connection) to a host and port.
    // No traffic happens yet. A host that host_text_acceptable refuses gives
    // null with kCodeBadTarget.
    static std::unique_ptr<Connection> connect(Session& session, std::string_view host, std::uint16_t port,
                                               Code& code);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Transport connections opened so far by this connection (a reused one is
    // not counted again); for tests and diagnostics.
    long connects_made() const;

    struct Impl;

private:
    Connection();
    std::unique_ptr<Impl> impl_;
    friend class Request;
};

class Request {
public:
    // Creates a request on `connection` (which must outlive it). One request
    // at a time per connection. The path (with its query) goes on the request
    // line exactly as given; a path that path_acceptable refuses gives null
    // with kCodeBadTarget.
    static std::unique_ptr<Request> open(Connection& connection, Verb verb, std::string_view path, bool secure,
                                         Code& code);
    // Closes the request; an answer not read to its end closes the transport
    // connection too, otherwise it stays with the Connection for the next request.
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Adds header lines, each ending in CR LF (the last one may omit it).
    // Adds, never replaces. A line holding a lone CR, LF or NUL is refused
    // (false) and the request will not be sent.
    bool add_headers(std::string_view block);

    // Adds one header. A name or value holding CR, LF or NUL is refused
    // (false) and the request will not be sent, so outside text put into a
    // header can never add a header of its own.
    bool add_header(std::string_view name, std::string_view value);

    // Connects when needed and sends the request; a POST carries `body` with
    // its length as Content-Length, a GET sends no entity.
    Code send(std::string_view body);

    // Waits for the answer head (status line and headers).
    Code receive_response();

    // The answer's status; false when no head has come.
    bool query_status(int& status) const;

    // Waits until body bytes are ready or the body ended; `available` is 0 at
    // the end of the body. Fails when the body cannot be read to its end.
    Code query_data_available(std::size_t& available);

    // Moves up to `max` ready body bytes to the end of `out`; `read` tells how many.
    Code read_data(std::string& out, std::size_t max, std::size_t& read);

    struct Impl;

private:
    Request();
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::http
