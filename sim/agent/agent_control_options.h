#pragma once
// Command-line options of the simulator program for the control port.
#include "agent_control.h"
#include "agent_options.h"

namespace tw::sim {

// Registers the control options; they fill `options` as they are parsed.
void add_control_options(OptionTable& table, AgentControlOptions& options);

}  // namespace tw::sim
