// Installing, scheduling and running the agent updater. Blocks the calling thread.
#pragma once

#include <string>

#include "libs/base/error.h"
#include "libs/state/agent_state.h"
#include "libs/tree/agent_tree.h"

namespace orvex {

/// Downloads the updater into the tree's bin/ and registers its systemd units.
Status SetupUpdate(const AgentTree& tree, const AgentState& state);

/// Runs the tree's updater once (limit 300 s) and returns what it wrote to standard output.
Result<std::string> FirstUpdate(const AgentTree& tree, const AgentState& state);

}  // namespace orvex
