#pragma once
// Readers of the service's answers, apart from the transport so that they can
// be tested and fuzzed on their own: each takes the HTTP status and the body
// as they came and gives the endpoint's record.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/log_upload_request.h"
#include "connectivity/account_records.h"
#include "connectivity/candidate_list.h"
#include "connectivity/http_result.h"
#include "transport/nat_profile.h"

namespace tw::SaasApi {

// "HTTP " + status.
std::string http_status_text(std::int32_t status);

ActiveSession read_active_session(std::int32_t status, std::string_view body);
UserProfile read_user_profile(std::int32_t status, std::string_view body);

CandidateList read_candidate_answer(std::int32_t status, std::string_view body);
CandidateList parse_candidate_list(const nlohmann::json& answer);
// An object with a non-empty string "ip" and an integer "port" of 1..65535; kind is its string "kind" or empty.
bool parse_candidate(const nlohmann::json& value, std::string& ip, std::int32_t& port, std::string& kind);
bool is_direct_kind(std::string_view kind);
NatKind parse_nat_kind(std::string_view text);
// Writes the whole profile on success; writes nothing and gives false at the first rule that fails.
bool parse_nat_profile(const nlohmann::json& value, NatProfile& profile);

// {"ip":...,"port":...,"session_id":...} without whitespace.
std::string build_candidate_body(std::string_view ip, std::uint16_t port, std::string_view session_id);
CandidatePostResult read_candidate_post_answer(std::int32_t status, std::string_view body);

// The shared reading of "/api/ice" and "/api/relays" answers.
HttpResult read_body_answer(std::int32_t status, std::string_view body);

std::string build_log_upload_body(const LogUploadRequest& upload);
HttpResult read_log_upload_answer(std::int32_t status, std::string_view body);

}  // namespace tw::SaasApi
