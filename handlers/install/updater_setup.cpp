#include "handlers/install/updater_setup.h"

#include <chrono>

#include "environments/settings.h"
#include "environments/updater_keys.h"
#include "handlers/install/updater_verification.h"
#include "libs/linux/beacon_task.h"
#include "libs/linux/shell_runner.h"

namespace orvex {

Status SetupUpdate(const AgentTree& tree, const AgentState&) {
  const std::string url = std::string(settings::kDownloadBaseUrl) + "/linux/orvexagent/" +
                          std::string(settings::kUpdateChannel) + "/orvexagent-updater.bin";
  if (auto s = DownloadVerifiedUpdater(tree.UpdaterPath(), url, settings::kUpdaterSigningKeys); !s) return s;
  return RegisterBeaconTask(tree);
}

Result<std::string> FirstUpdate(const AgentTree& tree, const AgentState&) {
  // The updater's run limit is one of the long waits that a test build may shorten, though
  // never below 10 s: an updater that is merely slow on a loaded machine still finishes.
  ShellResult result =
      ExecuteShell(tree.UpdaterPath(), ScaledLimit(std::chrono::seconds(300), std::chrono::seconds(10)));
  if (!result.status) return Fail(result.status.error());
  return std::move(result.output);
}

}  // namespace orvex
