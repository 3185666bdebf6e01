// The service's endpoints: each refuses what it cannot send, makes one
// one-shot exchange and reads the answer into its record.
#include <string>

#include "connectivity/saas_answers.h"
#include "connectivity/saas_api.h"

namespace tw::SaasApi {

// Maps each service call onto a fixed path and time-out, sends it through get or post_json, and
// passes status and body to the matching reader of the answers. The status starts at 0 and stays 0
// when nothing came back, which lets the reader tell silence from a refusal by the service. Calls
// with required input check it first and return a record holding only an error text, so nothing
// reaches the network.
ActiveSession get_active_session(std::string_view host_text, std::string_view account_token, bool tls) {
    std::int32_t status = 0;
    const std::string body = get(host_text, "/api/sessions/active", account_token, tls, status, 2000);
    return read_active_session(status, body);
}

// An empty token is not refused here: the request goes out without an Authorization header and the
// service decides.
UserProfile get_me(std::string_view host_text, std::string_view account_token, bool tls) {
    std::int32_t status = 0;
    const std::string body = get(host_text, "/api/auth/me", account_token, tls, status, 2000);
    return read_user_profile(status, body);
}

CandidateList get_ice_candidates(std::string_view host_text, std::string_view account_token,
                                 std::string_view session_id, bool tls, std::int32_t timeout_ms) {
    // Both gaps give the same text, so a caller can't tell a missing token from a missing session
    // by the error.
    if (session_id.empty() || account_token.empty()) {
        CandidateList result;
        result.error = "missing session";
        return result;
    }
    std::string path = "/api/ice/candidate?session_id=";
    // Appended byte for byte without percent-encoding, so an id such as "a%2Fb&x=1" reaches the
    // target unchanged and any encoding is up to the caller.
    path += session_id;
    std::int32_t status = 0;
    const std::string body = get(host_text, path, account_token, tls, status, timeout_ms);
    return read_candidate_answer(status, body);
}

CandidatePostResult post_ice_candidate(std::string_view host_text, std::string_view account_token,
                                       std::string_view session_id, std::string_view ip, std::uint16_t port,
                                       bool tls) {
    // Port 0 counts as no candidate, like an empty address.
    if (account_token.empty() || session_id.empty() || ip.empty() || port == 0) {
        CandidatePostResult result;
        result.error = "missing token/session/candidate";
        return result;
    }
    std::int32_t status = 0;
    // The body is a temporary passed as a view; it lives until the end of this full expression,
    // and so through the whole exchange.
    const std::string answer = post_json(host_text, "/api/ice/candidate", build_candidate_body(ip, port, session_id),
                                         account_token, tls, status, 5000);
    return read_candidate_post_answer(status, answer);
}

HttpResult get_ice_config(std::string_view host_text, std::string_view account_token, std::string_view session_id,
                          bool tls) {
    if (account_token.empty()) {
        HttpResult result;
        result.error = "missing token";
        return result;
    }
    std::string path = "/api/ice";
    // The session is optional here: without one the bare path is requested, with no empty query
    // left behind.
    if (!session_id.empty()) {
        path += "?session_id=";
        path += session_id;
    }
    std::int32_t status = 0;
    const std::string answer = get(host_text, path, account_token, tls, status, 5000);
    return read_body_answer(status, answer);
}

HttpResult get_relays(std::string_view host_text, std::string_view account_token, bool tls,
                      std::int32_t timeout_ms) {
    if (account_token.empty()) {
        HttpResult result;
        result.error = "missing token";
        return result;
    }
    std::int32_t status = 0;
    const std::string answer = get(host_text, "/api/relays", account_token, tls, status, timeout_ms);
    return read_body_answer(status, answer);
}

HttpResult post_diagnostics_logs(std::string_view host_text, std::string_view account_token,
                                 const LogUploadRequest& upload, bool tls) {
    HttpResult result;
    // The token is checked before the log, so when both are missing the error speaks of the token.
    if (account_token.empty()) {
        result.error = "missing access token";
        return result;
    }
    if (upload.content.empty()) {
        result.error = "empty log tail";
        return result;
    }
    std::int32_t status = 0;
    const std::string answer =
        post_json(host_text, "/api/diagnostics/logs", build_log_upload_body(upload), account_token, tls, status, 20000);
    return read_log_upload_answer(status, answer);
}

}  // namespace tw::SaasApi
