// Registering the updater with systemd: unit files and systemctl daemon-reload, enable, start.
// Blocks the calling thread.
#pragma once

#include "libs/base/error.h"
#include "libs/tree/agent_tree.h"

namespace orvex {

/// Closes the tree's updater to all but its owner, then writes the units (which name the
/// installed agent's updater) and enables and starts the timer. The units are root's and never
/// writable by group or others: an existing unit that is not (another user's, open, a link, a
/// second name) is replaced whole, with a warning record naming it and why.
Status RegisterBeaconTask(const AgentTree& tree);

}  // namespace orvex
