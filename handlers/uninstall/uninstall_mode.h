// The -uninstall mode: removes the agent from this machine, finishing whatever an earlier
// removal left. Main thread only.
#pragma once

namespace orvex {

/// Removes the units and the agent's trees, writes what went to standard output and returns the
/// exit status: 0 removed or not installed, 5 when something could not be removed.
int RunUninstallMode(bool json);

}  // namespace orvex
