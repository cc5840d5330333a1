// The installer's driver: start-up, options, privilege check, run modes and the exit routine.
// Runs on the main thread only.
#pragma once

#include "main/installer/installer_run.h"

namespace orvex {

/// The run after start-up and option parsing: the root check, then the version, show-info or
/// install mode, all under the exit routine. Returns the status the process must end with.
int RunDriver(InstallerRun& run);

/// Runs the whole program; never returns (every way out ends the process).
[[noreturn]] int RunInstaller(int argc, char** argv);

}  // namespace orvex
