#pragma once
// The engine's blocking client of the service's HTTP API. It keeps no state:
// every call takes the backend host text, the TLS flag and the account token,
// performs one exchange on the calling thread, never retries and never
// throws, and returns a plain record that says why when it failed.
//
// SaasApi is a namespace rather than a class so that the endpoints of other
// components (the control relay channel) can sit beside these in their own files.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/log_upload_request.h"
#include "connectivity/account_records.h"
#include "connectivity/candidate_list.h"
#include "connectivity/http_result.h"

namespace tw::SaasApi {

inline constexpr std::string_view kUserAgent = "TarnwhistleLauncher/1.0";

struct HostPort {
    std::string host;
    std::uint16_t port = 0;  // 0: none given (443 with TLS, 80 without)
};

// "host:port" with a port of 1..65535 after the last ':' splits; anything else
// is all host and port 0.
HostPort split_host_port(std::string_view host_text);

// One-shot POST of a JSON body; `http_status` is 0 unless an answer came.
std::string post_json(std::string_view host_text, std::string_view path, std::string_view body,
                      std::string_view account_token, bool tls, std::int32_t& http_status, std::int32_t timeout_ms);

// One-shot GET; `timeout_ms` 0 keeps the transport's default time-outs.
std::string get(std::string_view host_text, std::string_view path, std::string_view account_token, bool tls,
                std::int32_t& http_status, std::int32_t timeout_ms);

// The tolerant integer reader of answers: a JSON integer, or a string that is
// wholly a signed decimal integer; 0 for everything else. Never fails.
std::int64_t int_field(const nlohmann::json& value, std::string_view key);

// "/api/sessions/active" and "/api/auth/me", 2000 ms each.
ActiveSession get_active_session(std::string_view host_text, std::string_view account_token, bool tls);
UserProfile get_me(std::string_view host_text, std::string_view account_token, bool tls);

// The agent's candidates ("/api/ice/candidate?session_id="); `timeout_ms` 0 keeps the defaults.
CandidateList get_ice_candidates(std::string_view host_text, std::string_view account_token,
                                 std::string_view session_id, bool tls, std::int32_t timeout_ms);

// Publishes our relayed address for the agent (POST "/api/ice/candidate", 5000 ms).
CandidatePostResult post_ice_candidate(std::string_view host_text, std::string_view account_token,
                                       std::string_view session_id, std::string_view ip, std::uint16_t port,
                                       bool tls);

// The session's TURN servers and credentials ("/api/ice", 5000 ms), unparsed in `body`.
HttpResult get_ice_config(std::string_view host_text, std::string_view account_token, std::string_view session_id,
                          bool tls);

// The relay list ("/api/relays"), unparsed in `body`; `timeout_ms` 0 keeps the defaults.
HttpResult get_relays(std::string_view host_text, std::string_view account_token, bool tls,
                      std::int32_t timeout_ms);

// Uploads a session log ("/api/diagnostics/logs", 20000 ms); `body` is the stored log's id.
HttpResult post_diagnostics_logs(std::string_view host_text, std::string_view account_token,
                                 const LogUploadRequest& upload, bool tls);

}  // namespace tw::SaasApi
