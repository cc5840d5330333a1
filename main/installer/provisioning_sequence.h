// The second half of the install mode: the updater installed and scheduled, the activation
// check (state enabled and rewritten when activated), the first updater run, exit status 0.
// Main thread only.
#pragma once

#include "main/installer/installer_run.h"

namespace orvex {

/// Runs the provisioning. A failure ends the run through SafetyPanic; completion sets the
/// run's exit status to 0.
void RunProvisioningSequence(InstallerRun& run);

}  // namespace orvex
