/*
 * Runs the operations from run.Ops() in a fixed order, handing each the same run.state, so a later
 * step sees what an earlier one changed.
 */
#include "main/installer/provisioning_sequence.h"

#include "libs/log/logger.h"

namespace orvex {

void RunProvisioningSequence(InstallerRun& run) {
  InstallerOps& ops = run.Ops();
  if (auto setup = ops.setup_update(run.state); !setup) {
    run.Fatal("Error setting up periodic update & beaconing: " + setup.error().Text());
  }
  auto activation = ops.check_activation(run.state, run.otp);
  // Fatal must not return: the next line dereferences activation, which holds no value after a
  // failure.
  if (!activation) run.Fatal("Panic while checking for agent activation: " + activation.error().Text());
  if (!activation->not_ours.empty()) {
    run.Log(static_cast<uint32_t>(Level::kInfo), "Machine not activated: " + activation->not_ours);
  }
  if (activation->activated) {
    // Set before commit_state so that the state passed to it carries the flag. A machine that is
    // not activated skips the commit but still gets its first update.
    run.state.enabled = true;
    run.Log(static_cast<uint32_t>(Level::kInfo), "Machine already activated!!!");
    if (auto saved = ops.commit_state(run.state); !saved) {
      run.Fatal("Panic while committing new machine state: " + saved.error().Text());
    }
  }
  auto result = ops.first_update(run.state);
  if (!result) run.Fatal("Error running first update: " + result.error().Text());
  run.Log(static_cast<uint32_t>(Level::kInfo), "First update result: " + *result);
  run.exit_status = 0;
}

}  // namespace orvex
