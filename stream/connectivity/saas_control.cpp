/*
 * Writes bytes to a control session and reads bytes from it over a kept connection that the caller
 * supplies. Both directions check the token and session id before any request goes out, then put
 * the id into the path as it stands. A write reduces the outcome to success on 200, plus a
 * separate hint that the bytes may have arrived anyway. A read hands status, body and error text
 * to a classifier that needs no connection and turns them into data, empty or error. Nothing is
 * remembered here between calls.
 */
#include "connectivity/saas_control.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/log_text.h"
#include "connectivity/saas_answers.h"

namespace tw::SaasApi {
namespace {

constexpr std::string_view kControlPath = "/api/control/";

// The kept connection's text for an exchange whose request went out but whose answer never came.
constexpr std::string_view kNoAnswerAfterSend = "WinHttpReceiveResponse failed (";

// These characters need no percent-encoding in a URL. The explicit ranges don't depend on the
// locale, and they refuse non-ASCII bytes, slashes, question marks and percent signs.
bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

bool control_session_id_acceptable(std::string_view session_id) {
    // Both dot names would pass the character test below, but as a whole path segment they mean
    // "here" and "up one level". An id such as "a..b" is still accepted.
    if (session_id.empty() || session_id == "." || session_id == "..") return false;
    for (char c : session_id) {
        if (!unreserved(c)) return false;
    }
    return true;
}

bool control_write(KeptConnection& connection, std::string_view account_token, std::string_view session_id,
                   std::string_view bytes, std::int32_t* http_status, bool* may_have_arrived) {
    // Both outputs are optional and are cleared before the checks, so a refused call reports
    // status 0 and nothing sent.
    if (http_status) *http_status = 0;
    if (may_have_arrived) *may_have_arrived = false;
    if (account_token.empty() || session_id.empty() || bytes.empty()) return false;
    if (!control_session_id_acceptable(session_id)) {
        spdlog::debug("SaasApi: control write -> HTTP 0 {}", "session id not usable in a path");
        return false;
    }
    std::string path(kControlPath);
    path += session_id;
    path += "/write";
    std::int32_t status = 0;
    std::string error;
    connection.request(true, path, bytes, account_token, status, error);
    if (http_status) *http_status = status;
    if (status != 200) spdlog::debug("SaasApi: control write -> HTTP {} {}", status, escape_log_text(error));
    // No answer after the request went out, or a gateway that forwarded it and
    // then gave up waiting: either way the service may hold the bytes.
    if (may_have_arrived && ((status == 0 && error.rfind(kNoAnswerAfterSend, 0) == 0) || status == 504)) {
        *may_have_arrived = true;
    }
    // A caller deciding whether to resend needs both results: a 504 returns false with the hint
    // set, while a 500 returns false with it clear.
    return status == 200;
}

RelayChannel::ReadResult control_read(KeptConnection& connection, std::string_view account_token,
                                      std::string_view session_id, std::int32_t timeout) {
    if (account_token.empty() || session_id.empty()) {
        RelayChannel::ReadResult result;
        result.error_text = "missing token/session";
        return result;
    }
    if (!control_session_id_acceptable(session_id)) {
        RelayChannel::ReadResult result;
        result.error_text = "session id not usable in a path";
        return result;
    }
    std::string path(kControlPath);
    path += session_id;
    path += "/read?timeout=";
    path += std::to_string(timeout);
    std::int32_t status = 0;
    std::string error;
    const std::string body = connection.request(false, path, {}, account_token, status, error);
    return classify_control_read(status, body, error);
}

RelayChannel::ReadResult classify_control_read(std::int32_t status, std::string_view body,
                                               std::string_view transport_error) {
    RelayChannel::ReadResult result;
    result.kind = RelayChannel::ReadResult::kError;
    result.http_status = status;
    // Status 0 means no HTTP answer was obtained, so the body is not looked at.
    if (status == 0) {
        result.error_text = transport_error.empty() ? std::string("no response from relay") : std::string(transport_error);
        return result;
    }
    if (status == 204) {
        result.kind = RelayChannel::ReadResult::kEmpty;
        return result;
    }
    if (status == 200) {
        result.data.assign(body);
        // A 200 without a body counts as empty, just like a 204, so kData implies at least one
        // byte.
        result.kind = body.empty() ? RelayChannel::ReadResult::kEmpty : RelayChannel::ReadResult::kData;
        return result;
    }
    // This is the fallback text; a message string found in the JSON body below replaces it.
    result.error_text = transport_error.empty() ? http_status_text(status) : std::string(transport_error);
    if (body.empty()) return result;
    // With exceptions turned off, a body that isn't JSON, such as a gateway's HTML page, yields a
    // discarded value and the fallback text stays.
    const nlohmann::json answer = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return result;
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object()) return result;
    const auto message = error->find("message");
    if (message != error->end() && message->is_string()) result.error_text = message->get<std::string>();
    // The first key holding a string wins, so "sessionStatus" matters only when "status" is absent
    // or not a string. For {"error":{"message":"gone","status":"ended"}} the error text becomes
    // "gone" and the session status "ended".
    for (const char* key : {"status", "sessionStatus"}) {
        const auto value = error->find(key);
        if (value != error->end() && value->is_string()) {
            result.session_status = value->get<std::string>();
            break;
        }
    }
    return result;
}

}  // namespace tw::SaasApi
