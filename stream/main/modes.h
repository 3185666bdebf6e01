#pragma once
// The engine's modes, chosen by SDL_main from the command line.
#include <functional>

#include "main/cli.h"
#include "main/session_handover.h"

namespace tw {

// Where a session mode goes once its command line is accepted; tests replace it.
using SessionHandover = std::function<int(SessionStart&)>;

int run_version_mode();
int run_probe_mode();
int run_relay_probe_mode(const Args& args);
int run_stream_mode(const Args& args, const SessionHandover& handover = run_session);
int run_direct_mode(const Args& args, const SessionHandover& handover = run_session);

// Start-up before any mode: console, logger, version line, SIGPIPE.
void engine_startup();

// Picks the mode (first match wins) and runs it.
int run_engine(const Args& args);

}  // namespace tw
