#include "main/installer/installer_run.h"

#include <functional>

#include "handlers/install/enrolment.h"
#include "handlers/install/updater_setup.h"
#include "handlers/update/activation.h"
#include "libs/base/console.h"
#include "libs/linux/admin.h"
#include "libs/linux/hostname.h"
#include "libs/linux/machine_identity.h"
#include "libs/log/logger.h"
#include "libs/state/state_file.h"
#include "libs/tree/agent_tree.h"
#include "main/installer/agent_log.h"
#include "main/installer/console_input.h"

namespace orvex {

InstallerOps InstallerOps::Real() {
  // The one place where the run's operations meet the installed agent's tree.
  const AgentTree tree = AgentTree::Real();
  InstallerOps ops;
  ops.is_root = IsRoot;
  ops.connectivity_check = CheckConnectivity;
  ops.load_state = std::bind_front(LoadState, tree);
  ops.machine_entropy = GetMachineEntropy;
  ops.hostname = GetHostname;
  ops.create_paths = std::bind_front(CreatePaths, tree);
  ops.enroll_machine = std::bind_front(EnrollMachine, tree);
  ops.commit_state = std::bind_front(CommitState, tree);
  ops.setup_update = std::bind_front(SetupUpdate, tree);
  ops.check_activation = std::bind_front(CheckActivation, tree);
  ops.first_update = std::bind_front(FirstUpdate, tree);
  ops.log = orvex::Log;
  ops.write_stdout = WriteStdout;
  ops.read_line = ReadStdinLine;
  return ops;
}

void InstallerRun::Log(uint32_t level, std::string_view message) {
  ops_.log(level, message, kModuleLabel, state);
}

void InstallerRun::Fatal(std::string_view message) {
  Log(static_cast<uint32_t>(Level::kPanic), message);
  // Log raises SafetyPanic itself; this only guards against a log that returned anyway.
  throw SafetyPanic(message);
}

void InstallerRun::WaitForEnter() {
  Write(kEnterPrompt);
  // What is read is discarded; the end of input or a failed read ends the wait as well.
  (void)ops_.read_line(false);
}

}  // namespace orvex
