// The first half of the install mode: connectivity check, existing-state check, campaign
// OTP, the new machine state, the agent's directories, enrolment and the state file.
// Main thread only.
#pragma once

#include <optional>
#include <string>

#include "main/installer/installer_run.h"

namespace orvex {

/// Removes one trailing line feed, then one trailing carriage return, then every double
/// quote. Nothing else is trimmed: spaces and tabs belong to the OTP.
std::string NormaliseOtp(std::string otp);

/// Runs the enrolment. A failure ends the run through SafetyPanic. Returns the status of an
/// immediate exit that bypasses the exit routine (a machine already enrolled, interactive),
/// or nothing when the provisioning sequence follows.
std::optional<int> RunEnrolmentSequence(InstallerRun& run);

}  // namespace orvex
