#include "main/installer/provisioning_sequence.h"

#include "libs/common/logger.h"

namespace orvex {

void RunProvisioningSequence(InstallerRun& run) {
  InstallerOps& ops = run.ops();
  if (auto setup = ops.setup_update(run.state); !setup) {
    run.Fatal("Error setting up periodic update & beaconing: " + setup.error().Text());
  }
  auto activated = ops.check_activation(run.state);
  if (!activated) run.Fatal("Panic while checking for agent activation: " + activated.error().Text());
  if (*activated) {
    run.state.Enabled = true;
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
