// The -check mode: a read-only health check of the agent on this machine, judged by the rules
// an installation applies. Changes nothing on the machine. Main thread only.
#pragma once

#include <string>

namespace orvex {

struct CheckModeOptions {
  bool json = false;     // one JSON object instead of aligned columns
  bool offline = false;  // the backend and download probes are skipped
};

/// Runs every check, writes the result to standard output and returns the exit status.
int RunCheckMode(const CheckModeOptions& options);

/// The text of the -check -json object, as the support bundle holds it.
std::string CheckJsonText(bool offline);

}  // namespace orvex
