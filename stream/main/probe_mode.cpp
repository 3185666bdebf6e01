/*
 * Answers two queries without starting a session: which codecs can be decoded, and which relays a
 * backend offers an account.
 */
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

#include "common/status_lines.h"
#include "main/cli.h"
#include "main/modes.h"
#include "main/session_handover.h"
#include "media/dxva2_decoder.h"

namespace tw {

int run_probe_mode() {
    emit_event_line(probe_event(list_decode_codecs()));
    return kExitOk;
}

int run_relay_probe_mode(const Args& args) {
    const char* token = std::getenv("TW_ACCOUNT_TOKEN");
    std::string host;
    bool tls = true;
    const bool backend_ok = parse_backend_url(option_value(args, "--backend"), host, tls);
    // An empty token counts as missing. Either failure emits an event line before the usage exit
    // code, so the caller gets a reply.
    if (!backend_ok || token == nullptr || *token == '\0') {
        emit_event_line(relay_probe_missing_event());
        return kExitUsage;
    }
    return run_relay_listing(host, tls, token);
}

}  // namespace tw
