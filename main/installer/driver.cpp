#include "main/installer/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "companions/companion_logs.h"
#include "environments/settings.h"
#include "handlers/check/check_mode.h"
#include "handlers/diagnostics/diagnostics_mode.h"
#include "handlers/uninstall/uninstall_mode.h"
#include "libs/base/console.h"
#include "libs/linux/admin.h"
#include "libs/linux/process_hardening.h"
#include "libs/log/logger.h"
#include "libs/state/state_file.h"
#include "libs/tree/agent_tree.h"
#include "main/installer/agent_log.h"
#include "main/installer/enrolment_sequence.h"
#include "main/installer/exit_routine.h"
#include "main/installer/option_parser.h"
#include "main/installer/provisioning_sequence.h"

namespace orvex {
namespace {

const std::string kVersionText = "Current OrvexAgent Setup Version: " + std::string(settings::kAgentShortSha);

std::optional<int> ShowInfo(InstallerRun& run) {
  run.Write(kVersionText + "\n");
  const auto stored = run.Ops().load_state();
  if (stored) run.Write(StateToPlainText(*stored) + "\n");
  // Nothing stored: nothing to wait for either.
  if (!stored || stored->machine_id.empty()) return 1;
  return std::nullopt;
}

std::optional<int> RunMode(InstallerRun& run) {
  if (!run.Ops().is_root()) run.Fatal("Please run again with admin/root privilege.");
  if (run.Options().version) {
    run.Write(kVersionText);
    return std::nullopt;
  }
  if (run.Options().show_info) return ShowInfo(run);
  if (auto immediate = RunEnrolmentSequence(run)) return immediate;
  RunProvisioningSequence(run);
  return std::nullopt;
}

Status RepairRealUpdaterDirectory() { return RepairUpdaterDirectory(AgentTree::Real()); }

// A closed standard descriptor would be handed to the next file we open (the log file
// could become "standard output"); point any closed one at /dev/null first.
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

// Ends the process at once, like the exit of a mode: no static destructors run while
// workers (a timed-out shell command, the log clean-up) may still be busy.
[[noreturn]] void EndProcess(int status) { std::_Exit(status); }

// The modes for after the first run start nothing: no log, no repair, no error report. They
// answer on the console only, without a prompt, for scripts and the fleet role.
int RunAdministrationMode(const InstallerOptions& options) {
  if (!IsRoot()) {
    WriteStderr("Please run again with admin/root privilege.\n");
    return 1;
  }
  switch (ModeOf(options)) {
    case RunModeKind::kCheck:
      return RunCheckMode({.json = options.json, .offline = options.offline});
    case RunModeKind::kUninstall:
      return RunUninstallMode(options.json);
    case RunModeKind::kDiagnostics:
      return RunDiagnosticsMode(options.diagnostics_path, options.offline);
    default:
      return 2;
  }
}

bool IsAdministrationMode(const InstallerOptions& options) {
  const RunModeKind mode = ModeOf(options);
  return mode == RunModeKind::kCheck || mode == RunModeKind::kUninstall || mode == RunModeKind::kDiagnostics;
}

}  // namespace

int RunDriver(InstallerRun& run) {
  return RunUnderExitRoutine(run, [&] { return RunMode(run); });
}

int RunInstaller(int argc, char** argv) {
  // First of all: the OTP is in memory from the start (the command line), and a console that
  // goes away must not end the run between the enrolment and the state file.
  if (auto hardened = HardenProcess(); !hardened) {
    WriteStderr(hardened.error().Text() + "\n");
    EndProcess(2);
  }
  KeepStandardDescriptorsOpen();
  // The command line first: a request for help or a refused line must leave nothing behind.
  const std::vector<std::string> args(argv, argv + argc);
  ParsedCommandLine parsed = ParseCommandLine(args);
  if (!parsed.options) {
    WriteStderr(parsed.error_output);
    EndProcess(parsed.exit_status);
  }
  if (IsAdministrationMode(*parsed.options)) EndProcess(RunAdministrationMode(*parsed.options));

  if (auto started = InitAgentLog(ProgramPath(argc, argv)); !started) {
    WriteStderr(started.error().Text() + "\n");
    EndProcess(2);
  }
  // bin/ last: what the updater's service runs as root is repaired in every mode, too.
  for (auto init : {InitKorvaneAgentLog, InitNsclientLog, InitSystemMonitorLog, RepairRealUpdaterDirectory}) {
    if (auto started = init(); !started) {
      WriteStderr(started.error().Text() + "\n");
      EndProcess(2);
    }
  }

  InstallerRun run(*parsed.options, InstallerOps::Real());
  EndProcess(RunDriver(run));
}

}  // namespace orvex
