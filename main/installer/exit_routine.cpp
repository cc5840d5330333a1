#include "main/installer/exit_routine.h"

#include <exception>
#include <string>

#include "libs/log/logger.h"

namespace orvex {
namespace {

void RecordFailure(InstallerRun& run, std::string_view text) {
  if (text.substr(0, kSafetyPanicPrefix.size()) == kSafetyPanicPrefix) return;
  try {
    run.Log(static_cast<uint32_t>(Level::kError),
            "Installer panic due to unknown error: " + std::string(text));
  } catch (...) {
    // The run is ending anyway; a failure to record it must not keep it from ending.
  }
}

}  // namespace

int RunUnderExitRoutine(InstallerRun& run, const std::function<std::optional<int>()>& body) {
  try {
    if (const std::optional<int> immediate = body()) return *immediate;
  } catch (const std::exception& e) {
    RecordFailure(run, e.what());
  } catch (...) {
    RecordFailure(run, "exception of unknown type");
  }
  if (!run.Options().uninteractive) run.WaitForEnter();
  return run.exit_status;
}

}  // namespace orvex
