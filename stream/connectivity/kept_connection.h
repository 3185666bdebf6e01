#pragma once
// One long-lived connection to the service, for calls that run often (the
// control relay's writes and long-poll reads): its transport connection is
// reused from one request to the next and dropped only after an exchange in
// which nothing answered. Used by one thread at a time (its owner serializes).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http_transport.h"

namespace tw {

struct KeptConnection {
    std::string host;               // backend host text, host and optional ":port"
    bool tls = false;
    std::int32_t timeout_ms = 4000;  // transport time-out of every request
    std::unique_ptr<http::Session> session;
    std::unique_ptr<http::Connection> connect;  // set exactly when `session` is

    KeptConnection() = default;
    KeptConnection(std::string host_text, bool use_tls, std::int32_t timeout = 4000)
        : host(std::move(host_text)), tls(use_tls), timeout_ms(timeout) {}
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;
    ~KeptConnection() { close(); }

    // Opens `session` and `connect` for `host`, `tls` and `timeout_ms`.
    bool open(std::string& error);

    // One request on the open connection; the connection stays open.
    std::string send_request(bool is_post, std::string_view path, std::string_view body,
                             std::string_view account_token, std::int32_t& http_status, std::string& error);

    // Opens the connection when needed, sends, and drops the connection when
    // nothing answered (status 0), so the next request connects afresh.
    std::string request(bool is_post, std::string_view path, std::string_view body, std::string_view account_token,
                        std::int32_t& http_status, std::string& error);

    // Closes `connect`, then `session`.
    void close();
};

}  // namespace tw
