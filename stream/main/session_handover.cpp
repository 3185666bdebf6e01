/*
 * Sends a session start to the common sequence, in stream mode after the agent lookup on its
 * parameters, and turns a relay listing into one event line and an exit code.
 */
#include "main/session_handover.h"


#include <map>
#include <optional>

#include "common/status_lines.h"
#include "connectivity/relay_prober.h"
#include "main/candidate_lookup.h"

namespace tw {

int run_session(SessionStart& start) {
    if (start.mode == SessionMode::Stream) lookup_agent_candidate(start.params);
    return run_common_session_sequence(start);
}

int run_relay_listing(const std::string& backend_host, bool tls, const std::string& account_token) {
    // Without a relay-list source the list counts as failed with no error text.
    RelayListResult list;
    if (const std::shared_ptr<RelayHttp> source = make_saas_relay_http(backend_host, tls)) {
        list = RelayProber::fetch_list(*source, account_token);
    }
    if (!list.ok) {
        emit_event_line(relay_probe_error_event(list.error.empty() ? "relay list unavailable" : list.error));
        return kExitFailure;
    }
    const RelayRtts rtts = RelayProber::probe_all(list.relays);
    std::map<std::string, int> by_id(rtts.begin(), rtts.end());
    std::optional<std::string> best;
    // The first ranked entry holds an index into `list.relays`. An empty list has no front, so it
    // skips the ranking, reports no best relay and still exits with kExitOk.
    if (!list.relays.empty()) best = list.relays[RelayProber::rank(list.relays, rtts).front().first].id;
    emit_event_line(relay_probe_list_event(by_id, best));
    return kExitOk;
}

}  // namespace tw
