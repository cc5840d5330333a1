// Registering the updater with systemd: unit files and systemctl daemon-reload, enable, start.
// Blocks the calling thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/tree/agent_tree.h"

namespace orvex {

inline constexpr std::string_view kServiceUnitName = "orvex-agent-updater.service";
inline constexpr std::string_view kTimerUnitName = "orvex-agent-updater.timer";
/// Where the units are written: the first when /usr/lib/systemd/ exists, else the second.
inline constexpr std::string_view kUnitDirectories[] = {"/usr/lib/systemd/system/", "/etc/systemd/system/"};

/// Why an existing unit file (status `st`, not following a link) may not be kept and rewritten
/// in place, or empty when it may: a run replaces such a unit whole.
std::string UntrustedUnitReason(const struct stat& st);

/// Closes the tree's updater to all but its owner, then writes the units (which name the
/// installed agent's updater) and enables and starts the timer. The units are root's and never
/// writable by group or others: an existing unit that is not (another user's, open, a link, a
/// second name) is replaced whole, with a warning record naming it and why.
Status RegisterBeaconTask(const AgentTree& tree);

}  // namespace orvex
