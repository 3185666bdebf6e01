#include "main/session_handover.h"

#include <spdlog/spdlog.h>

#include "main/candidate_lookup.h"
#include "main/status_lines.h"

namespace tw {

int run_session(SessionStart& start) {
    if (start.mode == SessionMode::Stream) lookup_agent_candidate(start.params);
    return run_common_session_sequence(start);
}

int run_relay_listing(const std::string&, bool, const std::string&) {
    // Without a relay-list source the list counts as failed with no error text.
    spdlog::error("--probe-relays: no relay list source in this build");
    emit_event_line(relay_probe_error_event("relay list unavailable"));
    return kExitFailure;
}

}  // namespace tw
