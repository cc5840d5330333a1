#include "main/installer/exit_routine.h"

#include <exception>
#include <string>
#include <string_view>

#include "libs/log/logger.h"
#include "main/installer/agent_log.h"

namespace orvex {
namespace {

// A failure that no record tells of yet.
void RecordUnknownFailure(InstallerRun& run, std::string_view text) {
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
  } catch (const SafetyPanic&) {
    // Log raised it after writing the failure's record.
  } catch (const std::exception& e) {
    RecordUnknownFailure(run, e.what());
  } catch (...) {
    RecordUnknownFailure(run, "exception of unknown type");
  }
  if (!run.Options().uninteractive) run.WaitForEnter();
  return run.exit_status;
}

}  // namespace orvex
