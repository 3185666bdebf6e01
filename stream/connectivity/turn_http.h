#pragma once
// What the TURN worker asks of the service: the session's TURN configuration
// ("GET /api/ice"), publishing the relayed candidate ("POST /api/ice/candidate")
// and the agent's candidates. SaasTurnHttp is the service's API behind it.
#include <cstdint>
#include <string>

#include "connectivity/http_result.h"
#include "connectivity/turn_client.h"

namespace tw {

struct AgentCandidate {
    bool ok = false;
    std::string address;
    std::uint16_t port = 0;
    std::string error;
};

class TurnHttp {
public:
    virtual ~TurnHttp() = default;
    virtual HttpResult get_ice_config(const std::string& account_token, const std::string& session_id) = 0;
    virtual HttpResult post_candidate(const std::string& account_token, const std::string& session_id,
                                      const std::string& ip, std::uint16_t port, bool& delivered) = 0;
    virtual AgentCandidate get_candidates(const std::string& account_token, const std::string& session_id) = 0;

    // The ICE answer read into `config` (unchanged on failure).
    bool fetch_ice_config(const std::string& account_token, const std::string& session_id, TurnClient::Config& config,
                          std::string& error);
    // Up to three POSTs 250 ms apart until the service says it handed the candidate over.
    bool publish_relayed_candidate(const std::string& account_token, const std::string& session_id,
                                   const std::string& ip, std::uint16_t port, bool& delivered, std::string& error);
};

class SaasTurnHttp : public TurnHttp {
public:
    SaasTurnHttp(std::string backend_host, bool tls) : backend_host_(std::move(backend_host)), tls_(tls) {}
    HttpResult get_ice_config(const std::string& account_token, const std::string& session_id) override;
    HttpResult post_candidate(const std::string& account_token, const std::string& session_id, const std::string& ip,
                              std::uint16_t port, bool& delivered) override;
    AgentCandidate get_candidates(const std::string& account_token, const std::string& session_id) override;

private:
    std::string backend_host_;
    bool tls_;
};

}  // namespace tw
