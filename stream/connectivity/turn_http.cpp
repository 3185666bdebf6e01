/*
 * Turns the service's HTTP answers into a TURN configuration, a published relay address and the
 * agent's address. The TurnHttp methods hold the checks, retries and error texts and reach the
 * network only through virtual calls, so another implementation can stand in for the service.
 * SaasTurnHttp implements those calls by passing its stored host and TLS setting to SaasApi and
 * reshaping the results.
 */
#include "connectivity/turn_http.h"

#include <chrono>
#include <thread>

#include "connectivity/ice_config.h"
#include "connectivity/saas_api.h"
#include "connectivity/turn_log.h"

namespace tw {

bool TurnHttp::fetch_ice_config(const std::string& account_token, const std::string& session_id,
                                TurnClient::Config& config, std::string& error) {
    error.clear();
    if (account_token.empty()) {
        error = "TURN: no access token for GET /api/ice";
        return false;
    }
    const HttpResult r = get_ice_config(account_token, session_id);
    if (r.ok) {
        // Parsing works on a copy, so an answer that fails halfway leaves the caller's config
        // untouched.
        TurnClient::Config copy = config;
        std::string parse_error;
        if (parse_ice_servers(r.body, copy, parse_error)) {
            config = copy;
            return true;
        }
        error = parse_error;
        return false;
    }
    error = "TURN: GET /api/ice failed";
    // A status of 0 is left out of the text; a 503 reads "TURN: GET /api/ice failed (HTTP 503)",
    // followed by any error detail.
    if (r.http_status != 0) error += " (HTTP " + std::to_string(r.http_status) + ")";
    if (!r.error.empty()) error += ": " + r.error;
    return false;
}

// Blocks the calling thread between attempts. It returns true only together with delivered = true.
bool TurnHttp::publish_relayed_candidate(const std::string& account_token, const std::string& session_id,
                                         const std::string& ip, std::uint16_t port, bool& delivered,
                                         std::string& error) {
    delivered = false;
    error.clear();
    if (ip.empty() || port == 0) {
        error = "TURN: no relayed address to publish";
        return false;
    }
    // Only "stored but not delivered" is worth another POST; a failed request ends the loop at
    // once.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        bool d = false;
        const HttpResult r = post_candidate(account_token, session_id, ip, port, d);
        if (!r.ok) {
            error = "TURN: POST /api/ice/candidate failed";
            if (r.http_status != 0) error += " (HTTP " + std::to_string(r.http_status) + ")";
            if (!r.error.empty()) error += ": " + r.error;
            return false;
        }
        if (d) {
            delivered = true;
            return true;
        }
        // No pause follows the last attempt, so the waits add up to 500 ms at most.
        if (attempt < 3) {
            turn_log(0, "TURN: candidate stored but not delivered (attempt %d/%d), re-POSTing", attempt, 3);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    error = "TURN: the agent did not receive the relayed candidate (stored, not delivered)";
    return false;
}

HttpResult SaasTurnHttp::get_ice_config(const std::string& account_token, const std::string& session_id) {
    return SaasApi::get_ice_config(backend_host_, account_token, session_id, tls_);
}

HttpResult SaasTurnHttp::post_candidate(const std::string& account_token, const std::string& session_id,
                                        const std::string& ip, std::uint16_t port, bool& delivered) {
    const CandidatePostResult r = SaasApi::post_ice_candidate(backend_host_, account_token, session_id, ip, port, tls_);
    // Set even when the request failed, so callers check ok first, as publish_relayed_candidate()
    // does.
    delivered = r.delivered;
    HttpResult out;
    out.ok = r.ok;
    out.http_status = r.http_status;
    out.error = r.error;
    return out;
}

AgentCandidate SaasTurnHttp::get_candidates(const std::string& account_token, const std::string& session_id) {
    const CandidateList list = SaasApi::get_ice_candidates(backend_host_, account_token, session_id, tls_, 0);
    AgentCandidate out;
    // The relay address wins whenever there is one; the direct address is used only without it.
    if (!list.relay_ip.empty()) {
        out.address = list.relay_ip;
        out.port = static_cast<std::uint16_t>(list.relay_port);
    } else {
        out.address = list.direct_ip;
        out.port = static_cast<std::uint16_t>(list.direct_port);
    }
    // Success is judged by a usable address and port, not by the list's own status.
    out.ok = !out.address.empty() && out.port != 0;
    out.error = list.error;
    return out;
}

}  // namespace tw
