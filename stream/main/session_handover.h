#pragma once
// Where the entry hands a checked command line over to the parts that run a
// session or list relays. Everything before these calls (start-up, mode
// choice, usage checks, status lines of the usage paths) is the entry's own.
#include <string>

#include "main/cli.h"
#include "session/connection_params.h"

namespace tw {

enum class SessionMode { Stream, Direct };

// What the entry knows when a session may start.
struct SessionStart {
    SessionMode mode = SessionMode::Direct;
    Args args;                   // the whole command line
    ConnectionParams params;     // stream mode: with backend host, TLS flag, account token, session id
    int hud_transparency = 0;    // stream mode: "--hud-transparency"; 0 in the direct mode
};

// Stream mode: the agent candidate lookup, then the common session sequence;
// direct mode: the common session sequence. Returns the process exit code
// when no session can run in this build.
int run_session(SessionStart& start);

// The common session sequence of both session modes (window, Launcher, local
// control relay, connect, event loop, end); it leaves through the exit path.
int run_common_session_sequence(SessionStart& start);

// The relay listing of "--probe-relays" once backend and account token are
// known to be usable: writes its relayProbe line and returns 0 or 1.
int run_relay_listing(const std::string& backend_host, bool tls, const std::string& account_token);

}  // namespace tw
