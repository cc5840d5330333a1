// Installing, scheduling and running the agent updater. Blocks the calling thread.
#pragma once

#include <string>

#include "libs/base/error.h"
#include "libs/state/agent_state.h"

namespace orvex {

/// Downloads the updater into /opt/orvexagent/bin/ and registers its systemd units.
Status SetupUpdate(const AgentState& state);

/// Runs the updater once (limit 300 s) and returns what it wrote to standard output.
Result<std::string> FirstUpdate(const AgentState& state);

}  // namespace orvex
