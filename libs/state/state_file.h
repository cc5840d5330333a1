// The state file /opt/orvexagent/etc/.machine_state and the agent's etc and bin directories.
// Plain functions on the calling thread; the state file is read and written by the main
// thread only, one operation at a time.
#pragma once

#include <string_view>

#include "libs/base/error.h"
#include "libs/state/agent_state.h"

namespace orvex {

/// Reads the stored state. Any failure (missing, unreadable, malformed) is an error; callers
/// treat it as an empty state.
Result<AgentState> LoadState();

/// Replaces the state file whole with `state` in its JSON form.
Status CommitState(const AgentState& state);

/// Creates /opt/orvexagent/etc/ and then /opt/orvexagent/bin/ with missing parents, refusing
/// or repairing what an earlier installation left (PrepareAgentDirectory). A staged
/// orvexagent-updater.bin.new that was open to anyone but root is removed.
Status CreatePaths();

/// True when the path's status can be read (symbolic links followed); false on any failure.
bool PathExists(std::string_view path);

}  // namespace orvex
