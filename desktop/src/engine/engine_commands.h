#pragma once
// The page commands of the engine manager: `start_stream`, `stop_stream` and
// `decode_codecs`, filled into the dispatcher's slots. The managed `Engine`
// state is created empty here and lives in the bodies for the whole run.
#include <memory>

#include "engine/engine_runs.h"
#include "lib/app_handle.h"
#include "lib/command_bodies.h"

namespace tw::shell {

// Returns the managed state the bodies share (for the caller to keep or drop).
std::shared_ptr<Engine> register_engine_commands(CommandBodies& bodies, AppHandle& app, EngineSettings settings);

}  // namespace tw::shell
