/*
 * Runs the machine check on the real machine and writes the report as text or JSON, or hands the
 * JSON back as a string.
 */
#include "handlers/check/check_mode.h"

#include "handlers/check/machine_check.h"
#include "libs/base/console.h"

namespace orvex {

int RunCheckMode(const CheckModeOptions& options) {
  const CheckReport report = CheckMachine(CheckedMachine::Real(), options.offline);
  WriteStdout(options.json ? CheckReportJson(report) + "\n" : CheckReportText(report));
  return report.exit_status;
}

std::string CheckJsonText(bool offline) { return CheckReportJson(CheckMachine(CheckedMachine::Real(), offline)); }

}  // namespace orvex
