#pragma once
// The page commands of the engine manager: `start_stream`, `stop_stream` and
// `decode_codecs`, filled into the dispatcher's slots. The bodies keep the
// managed `Engine` state and the application handle for the whole run.
#include <memory>

#include "engine/engine_runs.h"
#include "lib/app_handle.h"
#include "lib/command_bodies.h"

namespace tw::shell {

void register_engine_commands(CommandBodies& bodies, AppHandle& app, std::shared_ptr<Engine> engine,
                              EngineSettings settings);

}  // namespace tw::shell
