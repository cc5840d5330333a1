#include "main/installer/installer_run.h"

#include "handlers/install/enrolment.h"
#include "handlers/install/updater_setup.h"
#include "handlers/update/activation.h"
#include "libs/base/console.h"
#include "libs/linux/admin.h"
#include "libs/linux/hostname.h"
#include "libs/linux/machine_identity.h"
#include "libs/log/logger.h"
#include "libs/state/state_file.h"
#include "main/installer/agent_log.h"
#include "main/installer/console_input.h"

namespace orvex {

InstallerOps InstallerOps::Real() {
  InstallerOps ops;
  ops.is_root = IsRoot;
  ops.connectivity_check = CheckConnectivity;
  ops.load_state = LoadState;
  ops.machine_entropy = GetMachineEntropy;
  ops.hostname = GetHostname;
  ops.create_paths = CreatePaths;
  ops.enroll_machine = EnrollMachine;
  ops.commit_state = CommitState;
  ops.setup_update = SetupUpdate;
  ops.check_activation = CheckActivation;
  ops.first_update = FirstUpdate;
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
