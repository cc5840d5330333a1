// The -uninstall mode: removes the agent from this machine, finishing whatever an earlier
// removal left. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/tree/agent_tree.h"
#include "libs/tree/tree_removal.h"

namespace orvex {

/// Removes the units and the agent's trees, writes what went to standard output and returns the
/// exit status: 0 removed or not installed, 5 when something could not be removed.
int RunUninstallMode(bool json);

/// The exit status when something of the agent could not be removed.
inline constexpr int kUninstallIncomplete = 5;

/// Where the agent lies on a machine.
struct UninstallPaths {
  /// The directories that may hold the updater's two unit files.
  std::vector<std::string> unit_dirs;
  /// Where enabling the timer links it (timers.target.wants).
  std::string wants_dir;
  /// The trees removed whole: the agent's, the system monitor's.
  std::vector<std::string> trees;
  /// The agent's tree, whose state names the machine to retire at the backend.
  AgentTree agent_tree;

  static UninstallPaths Real();
};

/// What a removal did, for either form of the output.
struct UninstallResult {
  std::vector<std::string> removed;
  std::vector<RemovalProblem> problems;
  /// The machine identifier of the state believed before the removal.
  std::optional<std::string> machine_id;
  /// The installer's own file, which stays.
  std::string installer_path;
};

/// Runs one systemctl command line (argv[0] is "systemctl"); its failure is only reported.
using SystemctlCall = std::function<Status(const std::vector<std::string>& argv)>;

/// Stops and disables the timer and the service (units systemd does not know are no error),
/// removes both unit files from every unit directory and the timer's link, reloads systemd,
/// then removes the trees (see RemoveTree; `options.keep` is the installer's own file).
UninstallResult Uninstall(const UninstallPaths& paths, const SystemctlCall& systemctl,
                          const RemovalOptions& options);

/// "removed <path>" lines, the notes, then "removed", "not installed" or one
/// "removal incomplete: <path>: <why>" line per problem.
std::string UninstallText(const UninstallResult& result);

/// The same as one JSON object (and a line feed): status, removed, incomplete, machine_id, notes.
std::string UninstallJson(const UninstallResult& result);

/// 0 removed or not installed, kUninstallIncomplete otherwise.
int UninstallExitStatus(const UninstallResult& result);

}  // namespace orvex
