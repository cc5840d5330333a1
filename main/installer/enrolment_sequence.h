// The first half of the install mode: connectivity check, existing-state check, campaign
// OTP, the new machine state, the agent's directories, enrolment and the state file.
// Main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/installer/installer_run.h"

namespace orvex {

/// Removes one trailing line feed, then one trailing carriage return, then every double
/// quote. Nothing else is trimmed: spaces and tabs belong to the OTP.
std::string NormaliseOtp(std::string otp);

/// The first C0 control character other than TAB, or DEL, in `otp` as "0x0D at position 4"
/// (positions count bytes from 1), or nothing when there is none. Such a character cannot be
/// part of a campaign OTP: it was pasted or typed by mistake, and sent in the Authorization
/// header it would break the request's framing.
std::optional<std::string> FindControlCharacter(std::string_view otp);

/// Runs the enrolment. A failure ends the run through SafetyPanic. Returns the status of an
/// immediate exit that bypasses the exit routine (a machine already enrolled, interactive),
/// or nothing when the provisioning sequence follows.
std::optional<int> RunEnrolmentSequence(InstallerRun& run);

}  // namespace orvex
