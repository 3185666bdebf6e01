/*
 * Repeats one lookup until its answer is usable or the attempts run out, then copies the answer it
 * kept into the connection parameters and logs the outcome.
 */
#include "main/candidate_lookup.h"

#include <spdlog/spdlog.h>

#include <thread>

#include "common/log_text.h"
#include "connectivity/saas_api.h"

namespace tw {

bool candidate_usable(const CandidateList& list) {
    return list.found && (!list.typed || list.nat.base != 0);
}

bool lookup_agent_candidate(ConnectionParams& params, const CandidateLookupHooks& hooks) {
    const auto pause = hooks.pause ? hooks.pause : [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    const auto lookup = hooks.lookup ? hooks.lookup : [](const ConnectionParams& p, std::int32_t timeout_ms) {
        return SaasApi::get_ice_candidates(p.backend_host, p.account_token, p.session_id, p.tls, timeout_ms);
    };

    CandidateList kept = lookup(params, kCandidateLookupTimeoutMs);
    for (int attempt = 1; attempt < kCandidateLookupAttempts && !candidate_usable(kept); ++attempt) {
        pause(kCandidateLookupPause);
        CandidateList again = lookup(params, kCandidateLookupTimeoutMs);
        // A found answer replaces the kept one even if it is still not usable. One that is not
        // found changes nothing, so the first error text survives to the warning below.
        if (again.found) kept = std::move(again);
    }

    // Usability only decides about repeating: a typed candidate whose base is still 0 is taken
    // after the last attempt. The range check keeps the cast to 16 bits exact.
    if (kept.found && kept.direct_port >= 1 && kept.direct_port <= 65535) {
        params.candidate_ip = kept.direct_ip;
        params.candidate_port = static_cast<std::uint16_t>(kept.direct_port);
        params.candidate_is_direct = kept.typed ? 1 : 0;
        params.candidate_nat = kept.nat;
        spdlog::info("--stream: ICE candidate {}:{}", escape_log_text(kept.direct_ip), kept.direct_port);
        return true;
    }
    spdlog::warn("--stream: no ICE candidate ({}), using the direct address", escape_log_text(kept.error));
    return false;
}

}  // namespace tw
