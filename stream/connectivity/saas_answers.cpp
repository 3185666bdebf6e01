// How the endpoints read the service's answers. Bodies are parsed without
// exceptions; a member is only converted after its kind has been checked.
#include "connectivity/saas_answers.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "connectivity/saas_api.h"

namespace tw::SaasApi {
namespace {

using nlohmann::json;

// Turns the status and body of a service answer into a result struct and builds the JSON bodies of
// two requests. A reader sorts out missing answers first, then parses without exceptions (a broken
// body gives a discarded value), and fills its result on success or an error text otherwise.
// Candidate answers go through further stages: the list reader takes each candidate apart and
// reads the NAT profile of the chosen direct one. The functions keep no state between calls.
// Callers must look at the error text as well as at the success flag, since a 200 with a wrongly
// typed member can set both.
json parse(std::string_view body) { return json::parse(body.begin(), body.end(), nullptr, false); }

// A string member with a default: a missing member gives the default; a
// present one must be a string; asking a value that is not an object is a
// type error too. False on a type error, `out` untouched then.
bool string_member(const json& value, const char* key, std::string_view fallback, std::string& out) {
    // Needed because find() on a value that is not an object returns end(), which would pass for a
    // missing member and yield the default.
    if (!value.is_object()) return false;
    const auto it = value.find(key);
    if (it == value.end()) {
        out = std::string(fallback);
        return true;
    }
    // A present null is not a string either, so {"id":null} is a type error and does not give the
    // default.
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// The member as a JSON integer (not a fraction, not a string), when there is one.
std::optional<std::int64_t> integer_member(const json& value, const char* key) {
    const auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    // Must come before the general integer test: the parser stores non-negative integers as
    // unsigned, and is_number_integer() is true for those too. 9223372036854775808 is one above
    // the int64 maximum and would turn negative if converted directly; here it counts as no
    // integer.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    // Reached by negative integers. A number written as 1.0 is a floating-point value and falls
    // through to the empty result.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// Reads an optional integer member within [low, high]; a present member that is
// not such an integer fails.
bool ranged_member(const json& value, const char* key, std::int64_t low, std::int64_t high, std::int64_t fallback,
                   std::int64_t& out) {
    // Only a missing member gives the fallback. A present null, string or fraction goes on to the
    // check below and fails. Both bounds are inclusive, and `out` is untouched on failure.
    if (!value.contains(key)) {
        out = fallback;
        return true;
    }
    const auto v = integer_member(value, key);
    if (!v || *v < low || *v > high) return false;
    out = *v;
    return true;
}

// "HTTP " + status, with ": " + detail when the answer is an object with a string "detail".
std::string status_with_detail(std::int32_t status, std::string_view body) {
    // Example: 404 with {"detail":"gone"} gives "HTTP 404: gone"; with an HTML body, which does
    // not parse, it stays "HTTP 404".
    std::string error = http_status_text(status);
    const json answer = parse(body);
    if (answer.is_object()) {
        const auto it = answer.find("detail");
        if (it != answer.end() && it->is_string()) {
            error += ": ";
            error += it->get<std::string>();
        }
    }
    return error;
}

// The result of parse_nat_profile is ignored on purpose: it writes only on success, so a bad
// profile leaves `nat` as it was and the candidate itself still counts.
void read_nat_if_any(const json& candidate, NatProfile& nat) {
    const auto it = candidate.find("nat");
    if (it != candidate.end() && it->is_object()) parse_nat_profile(*it, nat);
}

}  // namespace

std::string http_status_text(std::int32_t status) { return "HTTP " + std::to_string(status); }

// The body is judged before the status, so an empty body reads "No response" even with a 404. The
// same order holds in read_user_profile.
ActiveSession read_active_session(std::int32_t status, std::string_view body) {
    ActiveSession result;
    if (body.empty()) {
        result.error = "No response";
        return result;
    }
    // An exact text comparison. A null with white space around it gets past this line, parses as a
    // value that is not an object and ends as "Invalid JSON".
    if (body == "null") {
        result.error = "No active session";
        return result;
    }
    const json answer = parse(body);
    if (answer.is_discarded()) {
        result.error = "Invalid JSON";
        return result;
    }
    if (status == 200) {
        // Set before the members are read: `ok` says that the service answered 200, and a wrongly
        // typed member adds an error without taking it back. Members read before the bad one keep
        // their values.
        result.ok = true;
        if (!string_member(answer, "id", "", result.id) || !string_member(answer, "status", "", result.status)) {
            result.error = "Invalid JSON";
            return result;
        }
        // Clamped into the 32-bit field before the cast: -5 becomes 0 and 3000000000 becomes
        // 2147483647.
        const std::int64_t duration = int_field(answer, "durationSec");
        result.duration_sec = static_cast<std::int32_t>(
            duration < 0 ? 0 : (duration > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max() : duration));
        result.cost_cents = int_field(answer, "costCents");
        if (!string_member(answer, "serverHostname", "", result.server_hostname)) result.error = "Invalid JSON";
        return result;
    }
    // For other statuses the service's "detail" is the error and "HTTP <status>" stands in when it
    // is missing. A body that is not an object, or a detail that is not a string, gives "Invalid
    // JSON".
    if (!string_member(answer, "detail", http_status_text(status), result.error)) result.error = "Invalid JSON";
    return result;
}

UserProfile read_user_profile(std::int32_t status, std::string_view body) {
    UserProfile result;
    if (body.empty()) {
        result.error = "No response";
        return result;
    }
    if (body == "null") {
        result.error = "No user profile";
        return result;
    }
    const json answer = parse(body);
    if (answer.is_discarded()) {
        result.error = "Invalid JSON";
        return result;
    }
    if (status == 200) {
        // The profile may be wrapped in a "user" member or be the answer itself. The pointer leads
        // into `answer`, so it is valid only as long as that lives.
        const json* profile = &answer;
        if (answer.is_object()) {
            const auto it = answer.find("user");
            // Taken whatever its kind: {"user":null} then fails in string_member and does not fall
            // back to the outer object.
            if (it != answer.end()) profile = &*it;
        }
        result.ok = true;
        // A missing name or email is empty and a missing role is "client"; one that is present but
        // not a string is an error. The chain stops at the first failure, so later members keep
        // their initial values.
        if (!string_member(*profile, "displayName", "", result.display_name) ||
            !string_member(*profile, "email", "", result.email) ||
            !string_member(*profile, "role", "client", result.role)) {
            result.error = "Invalid JSON";
            return result;
        }
        result.balance_cents = int_field(*profile, "balanceCents");
        return result;
    }
    if (!string_member(answer, "detail", http_status_text(status), result.error)) result.error = "Invalid JSON";
    return result;
}

// The kinds that count as a direct path. An empty kind is not among them; parse_candidate_list
// handles candidates without a kind separately.
bool is_direct_kind(std::string_view kind) {
    return kind == "srflx" || kind == "host" || kind == "prflx" || kind == "direct";
}

// Several spellings map to one kind. The comparison is exact and case-sensitive, and Unknown makes
// parse_nat_profile reject the whole profile.
NatKind parse_nat_kind(std::string_view text) {
    if (text == "eim" || text == "eim-cone") return NatKind::Eim;
    if (text == "adm" || text == "sym-adm") return NatKind::Adm;
    if (text == "pdm" || text == "pdm-seq" || text == "sym-pdm-seq") return NatKind::PdmSeq;
    if (text == "pdm-pba" || text == "sym-pdm-pba") return NatKind::PdmPba;
    if (text == "pdm-rand" || text == "sym-pdm-rand") return NatKind::PdmRand;
    return NatKind::Unknown;
}

// All or nothing: the values are gathered in locals and `profile` is assigned only after every
// check has passed, so a caller's earlier profile survives a bad one. "kind" and "base" are
// required; the others have defaults but must be in range when present.
bool parse_nat_profile(const json& value, NatProfile& profile) {
    if (!value.is_object()) return false;
    const auto kind_it = value.find("kind");
    if (kind_it == value.end() || !kind_it->is_string()) return false;
    const NatKind kind = parse_nat_kind(kind_it->get_ref<const std::string&>());
    if (kind == NatKind::Unknown) return false;
    const auto base = integer_member(value, "base");
    if (!base || *base < 1 || *base > 65535) return false;
    std::int64_t delta = 0, low = 0, high = 0, confidence = 0;
    if (!ranged_member(value, "delta", 0, 64, 1, delta)) return false;
    if (!ranged_member(value, "min", 0, 65535, 0, low)) return false;
    if (!ranged_member(value, "max", 0, 65535, 0, high)) return false;
    // Zero stands for a bound that is not given, so the order is checked only when both are set:
    // min 5000 with max 0 passes, min 5000 with max 4000 fails.
    if (low != 0 && high != 0 && high < low) return false;
    if (!ranged_member(value, "conf", 0, 16, 0, confidence)) return false;
    NatProfile parsed;
    parsed.kind = static_cast<std::uint8_t>(kind);
    // A delta of 0 is accepted but stored as 1, the same as a missing one. The range checks above
    // make the narrowing casts lossless: delta is at most 64, the ports at most 65535, the
    // confidence at most 16.
    parsed.delta = static_cast<std::uint8_t>(delta == 0 ? 1 : delta);
    parsed.minimum = static_cast<std::uint16_t>(low);
    parsed.maximum = static_cast<std::uint16_t>(high);
    parsed.base = static_cast<std::uint16_t>(*base);
    parsed.confidence = static_cast<std::uint8_t>(confidence);
    profile = parsed;
    return true;
}

// Reads one candidate. The outputs are written only once "ip" and "port" have the right form, so
// after an earlier return they still hold what the caller put in.
bool parse_candidate(const json& value, std::string& ip, std::int32_t& port, std::string& kind) {
    // An object without a string "ip" and a usable "port" is not read at all;
    // one with an empty "ip" is read (its kind still counts) but not accepted.
    if (!value.is_object()) return false;
    const auto ip_it = value.find("ip");
    if (ip_it == value.end() || !ip_it->is_string()) return false;
    const auto p = integer_member(value, "port");
    if (!p || *p < 1 || *p > 65535) return false;
    ip = ip_it->get<std::string>();
    port = static_cast<std::int32_t>(*p);
    const auto kind_it = value.find("kind");
    // A kind that is missing or not a string becomes empty, which means an untyped candidate and
    // not a failure.
    kind = (kind_it != value.end() && kind_it->is_string()) ? kind_it->get<std::string>() : std::string();
    return !ip.empty();
}

// Picks one direct and one relay address. A direct candidate from the "candidates" array wins,
// then one at the top level of the answer; a top-level candidate without a kind is used only when
// no kind was seen anywhere. A relay address may be filled in even when the result is an error.
CandidateList parse_candidate_list(const json& answer) {
    CandidateList list;
    if (!answer.is_object()) {
        list.error = "invalid JSON";
        return list;
    }
    std::string top_ip, top_kind;
    std::int32_t top_port = 0;
    const bool top_ok = parse_candidate(answer, top_ip, top_port, top_kind);
    // Taken from the kind and not from `top_ok`, because a candidate with an empty ip is refused
    // but still shows that the answer names kinds.
    bool kind_seen = !top_kind.empty();

    const auto array_it = answer.find("candidates");
    if (array_it != answer.end() && array_it->is_array()) {
        // The array alone counts, even when it is empty. An answer with an untyped ip and port
        // plus "candidates":[] therefore ends as "no direct candidate (relay only)".
        kind_seen = true;
        for (const json& element : *array_it) {
            std::string ip, kind;
            std::int32_t port = 0;
            // A malformed element is skipped and does not spoil the others.
            if (!parse_candidate(element, ip, port, kind)) continue;
            if (kind == "relay") {
                if (list.relay_ip.empty()) {
                    list.relay_ip = ip;
                    list.relay_port = port;
                }
            } else if (is_direct_kind(kind)) {
                // The first usable direct candidate wins, and its NAT profile with it. The loop
                // goes on after that, since a relay candidate may still follow.
                if (!list.found) {
                    list.direct_ip = ip;
                    list.direct_port = port;
                    list.typed = true;
                    list.found = true;
                    read_nat_if_any(element, list.nat);
                }
            }
        }
        if (list.found) return list;
    }

    if (top_ok) {
        // Reached only without a direct candidate from the array. A relay at the top level
        // replaces one the array gave.
        if (top_kind == "relay") {
            list.relay_ip = top_ip;
            list.relay_port = top_port;
        } else if (is_direct_kind(top_kind)) {
            list.direct_ip = top_ip;
            list.direct_port = top_port;
            list.typed = true;
            list.found = true;
            read_nat_if_any(answer, list.nat);
            return list;
        }
    }

    if (kind_seen) {
        list.error = "no direct candidate (relay only)";
    } else if (top_ok) {
        // An untyped address may be either, so it is entered as both the direct and the relay
        // address, and `typed` is not set.
        list.direct_ip = top_ip;
        list.direct_port = top_port;
        list.found = true;
        if (list.relay_ip.empty()) {
            list.relay_ip = top_ip;
            list.relay_port = top_port;
        }
    } else {
        list.error = "empty candidate";
    }
    return list;
}

// There is no special case for a "null" body as in the session and profile readers: it parses, is
// not an object and gives "invalid JSON". A 200 without a usable direct candidate keeps the error
// text of the list parser.
CandidateList read_candidate_answer(std::int32_t status, std::string_view body) {
    CandidateList result;
    if (body.empty()) {
        result.error = "no response";
        return result;
    }
    const json answer = parse(body);
    if (answer.is_discarded()) {
        result.error = "invalid JSON";
        return result;
    }
    if (status == 200) {
        const CandidateList parsed = parse_candidate_list(answer);
        result = parsed;
        if (parsed.found) result.error.clear();
        return result;
    }
    if (!string_member(answer, "detail", http_status_text(status), result.error)) result.error = "invalid JSON";
    return result;
}

// The dump is compact and uses the replacing error handler, so an ip or session id that is not
// valid UTF-8 is sent with U+FFFD in it; the default handler would throw.
std::string build_candidate_body(std::string_view ip, std::uint16_t port, std::string_view session_id) {
    json body = json::object();
    body["ip"] = std::string(ip);
    body["port"] = port;
    body["session_id"] = std::string(session_id);
    // Members are kept in ascending order, which is the order the service expects.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Any 2xx is a success, whatever the body. `delivered` is set only from a real boolean; a missing
// member, another kind or an unreadable body leaves its initial value.
CandidatePostResult read_candidate_post_answer(std::int32_t status, std::string_view body) {
    CandidatePostResult result;
    result.http_status = status;
    // Status 0 means that no HTTP answer came, so there is no body to read a detail from.
    if (status == 0) {
        result.error = "no response from backend";
        return result;
    }
    if (status >= 200 && status <= 299) {
        result.ok = true;
        const json answer = parse(body);
        if (answer.is_object()) {
            const auto it = answer.find("delivered");
            if (it != answer.end() && it->is_boolean()) result.delivered = it->get<bool>();
        }
        return result;
    }
    result.error = status_with_detail(status, body);
    return result;
}

HttpResult read_body_answer(std::int32_t status, std::string_view body) {
    HttpResult result;
    result.http_status = status;
    if (status == 0) {
        // With status 0 a body that is not empty is passed on as the error text, not as content.
        result.error = body.empty() ? std::string("no response from backend") : std::string(body);
        return result;
    }
    if (status >= 200 && status <= 299) {
        result.ok = true;
        result.body = std::string(body);
        return result;
    }
    result.error = status_with_detail(status, body);
    return result;
}

// The metadata repeats the version in full, while the top-level copy is cut to 32 bytes. An empty
// version, session id or summary is left out of the top level, whereas the metadata members are
// always written.
std::string build_log_upload_body(const LogUploadRequest& upload) {
    json metadata = json::object();
    metadata["app_version"] = upload.app_version;
    metadata["exit_code"] = upload.exit_code;
    metadata["platform"] = upload.platform;
    metadata["reason"] = upload.reason;
    metadata["tail_bytes"] = upload.tail_bytes;
    metadata["tail_lines"] = upload.tail_lines;
    metadata["truncated"] = upload.truncated;

    json body = json::object();
    // The cuts count bytes; a character cut in two is written as U+FFFD by the dump below.
    if (!upload.app_version.empty()) body["app_version"] = upload.app_version.substr(0, 32);
    body["content"] = upload.content;
    // The level is always sent, with "info" for an empty one.
    body["level"] = upload.level.empty() ? std::string("info") : upload.level;
    body["metadata"] = std::move(metadata);
    if (!upload.session_id.empty()) body["session_id"] = upload.session_id.substr(0, 128);
    body["source"] = "launcher";
    if (!upload.summary.empty()) body["summary"] = upload.summary;
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Only 200 and 201 succeed here, so a 204 is reported as "HTTP 204". On success `body` carries the
// id of the stored log, or its initial value when the answer has no string "id".
HttpResult read_log_upload_answer(std::int32_t status, std::string_view body) {
    HttpResult result;
    result.http_status = status;
    if (status == 200 || status == 201) {
        result.ok = true;
        const json answer = parse(body);
        if (answer.is_object()) {
            const auto it = answer.find("id");
            if (it != answer.end() && it->is_string()) result.body = it->get<std::string>();
        }
        return result;
    }
    if (status == 0) {
        result.error = "no response";
        return result;
    }
    // The status text is the fallback; each step below replaces it only when it finds something
    // better.
    result.error = http_status_text(status);
    if (body.empty()) return result;
    const json answer = parse(body);
    if (!answer.is_object()) return result;
    const auto detail = answer.find("detail");
    if (detail != answer.end() && detail->is_string()) {
        // The detail replaces the status text; in status_with_detail it is appended.
        result.error = detail->get<std::string>();
        return result;
    }
    // A detail may also be a list of errors, of which the first one's "msg" is used: a 422 with
    // {"detail":[{"msg":"field required"}]} gives "field required". The status text stays when
    // that element has no usable "msg", and "message" is not consulted then.
    if (detail != answer.end() && detail->is_array() && !detail->empty()) {
        const json& first = detail->front();
        std::string msg;
        if (first.is_object() && string_member(first, "msg", result.error, msg)) result.error = msg;
        return result;
    }
    // Reached when "detail" is missing, an empty list, or neither a string nor a list.
    const auto message = answer.find("message");
    if (message != answer.end() && message->is_string()) result.error = message->get<std::string>();
    return result;
}

}  // namespace tw::SaasApi
