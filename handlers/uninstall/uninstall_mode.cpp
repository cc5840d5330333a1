#include "handlers/uninstall/uninstall_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libs/base/console.h"
#include "libs/base/json_writer.h"
#include "libs/base/quoted_text.h"
#include "libs/linux/program_runner.h"
#include "libs/state/state_file.h"

namespace orvex {
namespace {

constexpr std::string_view kServiceUnit = "orvex-agent-updater.service";
constexpr std::string_view kTimerUnit = "orvex-agent-updater.timer";
// Paths under the agent's trees may have been named by anyone who could write there: shown on a
// terminal, never acted on, and long ones (a very deep tree) cut.
constexpr size_t kShownPathLimit = 4096;

std::string Shown(std::string_view text) { return ShownPeerText(text, kShownPathLimit); }

std::string KeptNote(const std::string& installer) {
  return "kept " + installer + ": the installer file is not removed (it may be the running program)";
}

std::string BackendNote(const std::optional<std::string>& machine_id) {
  return "the backend is not told: retire " + (machine_id ? "machine " + *machine_id : std::string("this machine")) +
         " there";
}

// Whatever the state, the units and the trees are removed: a state that cannot be read only
// leaves the machine unnamed in the note.
std::optional<std::string> StoredMachineId(const AgentTree& tree) {
  auto state = LoadState(tree);
  if (!state || state->machine_id.empty()) return std::nullopt;
  return state->machine_id;
}

void Remove(const std::string& path, const RemovalOptions& options, UninstallResult& result) {
  const TreeRemoval removal = RemoveTree(path, options);
  if (removal.removed) result.removed.push_back(path);
  result.problems.insert(result.problems.end(), removal.problems.begin(), removal.problems.end());
  if (removal.more_problems > 0) {
    result.problems.push_back({path, std::to_string(removal.more_problems) + " more entries could not be removed"});
  }
}

std::string InstallerPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("orvexagent-setup");
}

std::optional<FileId> InstallerFile() {
  struct stat st;
  if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

UninstallPaths UninstallPaths::Real() {
  return {.unit_dirs = {"/usr/lib/systemd/system", "/etc/systemd/system"},
          .wants_dir = "/etc/systemd/system/timers.target.wants",
          .trees = {"/opt/orvexagent", "/Applications/orvexagent"},
          .agent_tree = AgentTree::Real()};
}

UninstallResult Uninstall(const UninstallPaths& paths, const SystemctlCall& systemctl,
                          const RemovalOptions& options) {
  UninstallResult result;
  result.machine_id = StoredMachineId(paths.agent_tree);
  // One unit per call: systemctl refuses a whole list for one unit it does not know. The timer
  // first, so that it cannot start the service again; while the files are still there, so that
  // systemd can disable what they say. A failure is expected on a half-removed machine, and
  // whatever systemd keeps is gone once the files are and systemd has reloaded.
  for (const std::string_view verb : {"stop", "disable"}) {
    for (const std::string_view unit : {kTimerUnit, kServiceUnit}) {
      (void)systemctl({"systemctl", std::string(verb), std::string(unit)});
    }
  }
  for (const std::string& dir : paths.unit_dirs) {
    for (const std::string_view unit : {kServiceUnit, kTimerUnit}) Remove(dir + "/" + std::string(unit), {}, result);
  }
  // A dangling link as well: disable leaves it when the timer's file was gone already.
  Remove(paths.wants_dir + "/" + std::string(kTimerUnit), {}, result);
  (void)systemctl({"systemctl", "daemon-reload"});
  for (const std::string& tree : paths.trees) Remove(tree, options, result);
  return result;
}

std::string UninstallText(const UninstallResult& result) {
  std::string out;
  for (const std::string& path : result.removed) out += "removed " + Shown(path) + "\n";
  out += KeptNote(Shown(result.installer_path)) + "\n";
  out += BackendNote(result.machine_id ? std::optional(Shown(*result.machine_id)) : std::nullopt) + "\n";
  for (const RemovalProblem& problem : result.problems) {
    out += "removal incomplete: " + Shown(problem.path) + ": " + problem.reason + "\n";
  }
  if (result.problems.empty()) out += result.removed.empty() ? "not installed\n" : "removed\n";
  return out;
}

std::string UninstallJson(const UninstallResult& result) {
  std::string removed = "[";
  for (const std::string& path : result.removed) {
    if (removed.size() > 1) removed += ",";
    AppendJsonString(removed, path);
  }
  std::string incomplete = "[";
  for (const RemovalProblem& problem : result.problems) {
    if (incomplete.size() > 1) incomplete += ",";
    incomplete += JsonObjectWriter().String("path", problem.path).String("reason", problem.reason).Finish();
  }
  const std::string notes =
      "[" + JsonString(KeptNote(result.installer_path)) + "," + JsonString(BackendNote(result.machine_id)) + "]";
  const std::string_view status = !result.problems.empty() ? "incomplete"
                                  : result.removed.empty() ? "not-installed"
                                                           : "removed";
  return JsonObjectWriter()
             .String("status", status)
             .Raw("removed", removed + "]")
             .Raw("incomplete", incomplete + "]")
             .Raw("machine_id", result.machine_id ? JsonString(*result.machine_id) : "null")
             .Raw("notes", notes)
             .Finish() +
         "\n";
}

int UninstallExitStatus(const UninstallResult& result) { return result.problems.empty() ? 0 : kUninstallIncomplete; }

int RunUninstallMode(bool json) {
  UninstallResult result = Uninstall(
      UninstallPaths::Real(), [](const std::vector<std::string>& argv) { return RunProgram(argv); },
      {.keep = InstallerFile()});
  result.installer_path = InstallerPath();
  WriteStdout(json ? UninstallJson(result) : UninstallText(result));
  return UninstallExitStatus(result);
}

}  // namespace orvex
