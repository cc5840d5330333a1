// The exit routine: every way out of a run after the options were parsed passes through it,
// except the immediate exits a mode asks for. Main thread only.
#pragma once

#include <functional>
#include <optional>

#include "main/installer/installer_run.h"

namespace orvex {

/// Runs `body`, then ends the run: a SafetyPanic (already logged by Log) is not logged again,
/// any other exception is logged once at the error level as
/// "Installer panic due to unknown error: <text>", the Enter prompt is shown and waited for
/// unless uninteractive, and the run's exit status is returned. When `body` returns a status
/// itself (an immediate exit), that status is returned at once without any of this.
int RunUnderExitRoutine(InstallerRun& run, const std::function<std::optional<int>()>& body);

}  // namespace orvex
