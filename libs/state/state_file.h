// The state file (etc/.machine_state of the agent's tree) and the tree's etc and bin
// directories. Plain functions on the calling thread; the state file is read and written by
// the main thread only, one operation at a time.
#pragma once

#include <string_view>

#include "libs/base/error.h"
#include "libs/state/agent_state.h"
#include "libs/tree/agent_paths.h"
#include "libs/tree/agent_tree.h"

namespace orvex {

/// Reads the stored state. Any failure (missing, unreadable, malformed) is an error; callers
/// treat it as an empty state.
Result<AgentState> LoadState(const AgentTree& tree);

/// The reader of LoadState without its trace records: for the modes that log nothing.
Result<AgentState> ReadState(const AgentTree& tree);

/// Replaces the state file whole with `state` in its JSON form.
Status CommitState(const AgentTree& tree, const AgentState& state);

/// Creates the tree's etc/ and then bin/ with missing parents, refusing or repairing what an
/// earlier installation left (PrepareAgentDirectory). A staged orvexagent-updater.bin.new
/// that was open to anyone but the tree's owner is removed.
Status CreatePaths(const AgentTree& tree);

/// The start-up's repair of the tree's bin/, in every mode: an existing bin/ is held to the
/// rules of CreatePaths (refused, or closed with what others planted removed, a staged update
/// others could have written included); a missing one is left for CreatePaths to make.
Status RepairUpdaterDirectory(const AgentTree& tree);

/// What RepairUpdaterDirectory would do to an existing bin/, found without changing anything
/// (InspectAgentDirectory, with a staged update it would drop among the removed entries).
/// A missing bin/ gives `missing`.
Result<DirectoryInspection> InspectUpdaterDirectory(const AgentTree& tree);

/// True when the path's status can be read (symbolic links followed); false on any failure.
bool PathExists(std::string_view path);

}  // namespace orvex
