/*
 * Sends HTTP requests over a session and connection that are kept between calls. request() opens
 * the pair when there is none, passes the exchange to send_request() and drops the pair when the
 * status is still 0, so the next call starts afresh. A transport step that fails leaves an empty
 * answer and an error text with the step's name and code. An HTTP error status is an ordinary
 * answer and leaves the error text empty.
 */
#include "connectivity/kept_connection.h"

#include "connectivity/saas_api.h"

namespace tw {
namespace {

std::string step_failed(std::string_view step, http::Code code) {
    std::string text(step);
    text += " failed (";
    text += std::to_string(code);
    text += ")";
    return text;
}

}  // namespace

bool KeptConnection::open(std::string& error) {
    const SaasApi::HostPort hp = SaasApi::split_host_port(host);
    if (hp.host.empty()) {
        error = "empty backend host";
        return false;
    }
    http::Code code = http::kOk;
    auto new_session =
        http::Session::open(SaasApi::kUserAgent, tls ? http::ProxyMode::Automatic : http::ProxyMode::None, code);
    if (!new_session) {
        error = step_failed("WinHttpOpen", code);
        return false;
    }
    if (timeout_ms > 0) new_session->set_timeouts(timeout_ms);
    // A port of 0 falls back to the usual one: 443 with tls, 80 without.
    const std::uint16_t port = hp.port != 0 ? hp.port : (tls ? 443 : 80);
    auto new_connect = http::Connection::connect(*new_session, hp.host, port, code);
    if (!new_connect) {
        error = step_failed("WinHttpConnect", code);
        return false;
    }
    // The members change only after both steps succeeded, so a failed open() never leaves a
    // session without its connection.
    session = std::move(new_session);
    connect = std::move(new_connect);
    return true;
}

std::string KeptConnection::send_request(bool is_post, std::string_view path, std::string_view body,
                                         std::string_view account_token, std::int32_t& http_status,
                                         std::string& error) {
    http_status = 0;
    error.clear();
    http::Code code = http::kOk;
    // Reached when send_request() is called directly before open(); request() opens first.
    if (!connect) {
        error = step_failed("WinHttpOpenRequest", http::kCodeBadArgument);
        return {};
    }
    auto req = http::Request::open(*connect, is_post ? http::Verb::Post : http::Verb::Get, path, tls, code);
    if (!req) {
        error = step_failed("WinHttpOpenRequest", code);
        return {};
    }
    if (is_post) req->add_header("Content-Type", "application/octet-stream");
    if (!account_token.empty()) req->add_header("Authorization", "Bearer " + std::string(account_token));
    code = req->send(is_post ? body : std::string_view{});
    if (code != http::kOk) {
        error = step_failed("WinHttpSendRequest", code);
        return {};
    }
    code = req->receive_response();
    if (code != http::kOk) {
        error = step_failed("WinHttpReceiveResponse", code);
        return {};
    }
    int status = 0;
    // An unreadable status leaves http_status at 0, which request() treats as no answer.
    if (req->query_status(status)) http_status = status;
    std::string answer;
    for (;;) {
        std::size_t available = 0;
        if (req->query_data_available(available) != http::kOk || available == 0) break;
        std::size_t read = 0;
        if (req->read_data(answer, available, read) != http::kOk) break;
    }
    return answer;
}

std::string KeptConnection::request(bool is_post, std::string_view path, std::string_view body,
                                    std::string_view account_token, std::int32_t& http_status, std::string& error) {
    http_status = 0;
    error.clear();
    if (!connect) {
        if (!open(error)) return {};
    }
    std::string answer = send_request(is_post, path, body, account_token, http_status, error);
    // Any real status, even 404 or 503, proves the connection works, so it is kept.
    if (http_status == 0) close();
    return answer;
}

// The connection was made from the session, so it goes first. Resetting empty pointers does
// nothing, so the destructor may follow an earlier close().
void KeptConnection::close() {
    connect.reset();
    session.reset();
}

}  // namespace tw
