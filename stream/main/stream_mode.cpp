#include <spdlog/spdlog.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "common/engine_language.h"
#include "common/log_text.h"
#include "common/status_lines.h"
#include "connectivity/saas_control.h"
#include "main/cli.h"
#include "main/modes.h"
#include "main/session_handover.h"

namespace tw {
namespace {

// Converted like atoi (leading blanks, a sign, digits, then anything), but a
// value beyond int is clamped instead of being undefined.
int atoi_clamped(const std::string& text) {
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

int run_stream_mode(const Args& args, const SessionHandover& handover) {
    SessionStart start;
    start.mode = SessionMode::Stream;
    start.args = args;
    ConnectionParams& params = start.params;
    if (has_flag(args, "--audio-parity"))
        spdlog::info("P6 audio parity requested (--audio-parity) — applied to every session; the agent needs the same flag");

    const char* session_token = std::getenv("TW_SESSION_TOKEN");
    const char* account_token = std::getenv("TW_ACCOUNT_TOKEN");
    (void)parse_cli(args, params);  // the fields are checked below, whatever it returned
    if (params.token.empty() && session_token != nullptr) params.token = session_token;
    const std::string session_id = option_value(args, "--session");
    std::string backend_host;
    bool tls = true;
    const bool backend_ok = parse_backend_url(option_value(args, "--backend"), backend_host, tls);

    // No host name, address or session id begins with '-'; such a value is an
    // option that slipped into the value's place.
    if (params.host.empty() || params.host.front() == '-' || params.token.empty() || session_id.empty() ||
        session_id.front() == '-' ||
        account_token == nullptr || *account_token == '\0' || !backend_ok) {
        spdlog::critical("--stream needs --host, --session, --backend, TW_SESSION_TOKEN and TW_ACCOUNT_TOKEN");
        emit_event_line(ended_event(kExitUsage));
        return kExitUsage;
    }
    // The relay puts the id into its request path; one it would refuse fails
    // now, not after the relay's calls have failed for many seconds.
    if (!SaasApi::control_session_id_acceptable(session_id)) {
        spdlog::critical("--session must be letters, digits, '-', '.', '_' or '~' (not \".\" or \"..\"): {}",
                         escape_log_text(session_id));
        emit_event_line(ended_event(kExitUsage));
        return kExitUsage;
    }

    const std::string lang = option_value(args, "--lang");
    if (lang == "ru" || lang == "en") set_engine_language(lang == "ru" ? kLanguageRussian : kLanguageEnglish);
    start.hud_transparency = atoi_clamped(option_value(args, "--hud-transparency"));

    params.backend_host = backend_host;
    params.tls = tls;
    params.account_token = account_token;
    params.session_id = session_id;
    emit_event_line(connecting_event());
    return handover(start);
}

}  // namespace tw
