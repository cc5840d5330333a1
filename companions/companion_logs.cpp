#include "companions/companion_logs.h"

#include "companions/companion_log_config.h"
#include "libs/log/rotating_writer.h"
#include "libs/tree/agent_paths.h"

namespace orvex {
namespace {

constexpr int64_t kOneMiB = 1'048'576;
constexpr int64_t kFiveMiB = 5 * kOneMiB;
constexpr Duration kMaxBackupAge = std::chrono::hours(5 * 24);
constexpr std::string_view kSystemMonitorRoot = "/Applications/orvexagent";

}  // namespace

CompanionLogConfig KorvaneAgentLogConfig(const AgentTree& tree) {
  return {.directory = tree.EtcDir() + "Korvane-Agent/",
          .file_name = "Korvane_Agent.txt",
          .max_size = kFiveMiB,
          .max_backups = 1,
          .time_layout = TimeLayout::kRfc1123,
          .utc = false};
}

CompanionLogConfig NsclientLogConfig(const AgentTree& tree) {
  return {.directory = tree.EtcDir() + "nsclient/",
          .file_name = "nsclient.log",
          .max_size = kOneMiB,
          .max_backups = 3,
          .time_layout = TimeLayout::kRfc3339,
          .utc = true};
}

AgentTree SystemMonitorTree() {
  // Root writes there as in the agent's tree, so it is held to the same rules: links and other
  // users' directories refused, what others planted removed, open modes closed.
  return AgentTree(kSystemMonitorRoot, 0);
}

CompanionLogConfig SystemMonitorLogConfig() {
  // Outside the agent tree; the start-up vets it as a tree of its own (SystemMonitorTree).
  return {.directory = std::string(kSystemMonitorRoot) + "/log/",
          .file_name = "system-monitor.log",
          .max_size = kFiveMiB,
          .max_backups = 1,
          .time_layout = TimeLayout::kRfc1123,
          .utc = false};
}

Status ConfigureCompanionLogger(Logger& logger, const CompanionLogConfig& config, const AgentTree& tree) {
  // Inside the agent tree, what an earlier installation left is refused or repaired.
  if (auto made = PrepareAgentDirectory(config.directory, tree); !made) return Fail(made.error());
  std::shared_ptr<Formatter> formatter = std::make_shared<JsonFormatter>(config.time_layout);
  if (config.utc) formatter = std::make_shared<UTCFormatter>(std::move(formatter));
  logger.SetFormatter(std::move(formatter));
  std::string path = config.directory;
  if (!path.empty() && path.back() != '/') path += '/';
  logger.SetOutput(NewFileThenStdoutOutput({.path = path + config.file_name,
                                            .max_size = config.max_size,
                                            .max_backups = config.max_backups,
                                            .max_age = kMaxBackupAge,
                                            .compress = true}));
  logger.SetLevel(Level::kInfo);
  return {};
}

// Never destroyed, like the agent log: nothing may outlive them at exit.
Logger& KorvaneAgentLogger() {
  static Logger* const logger = new Logger();
  return *logger;
}
Logger& NsclientLogger() {
  static Logger* const logger = new Logger();
  return *logger;
}
Logger& SystemMonitorLogger() {
  static Logger* const logger = new Logger();
  return *logger;
}

// The start-up's loggers belong to the installed agent's tree.
Status InitKorvaneAgentLog() {
  const AgentTree tree = AgentTree::Real();
  return ConfigureCompanionLogger(KorvaneAgentLogger(), KorvaneAgentLogConfig(tree), tree);
}
Status InitNsclientLog() {
  const AgentTree tree = AgentTree::Real();
  return ConfigureCompanionLogger(NsclientLogger(), NsclientLogConfig(tree), tree);
}
Status InitSystemMonitorLog() {
  return ConfigureCompanionLogger(SystemMonitorLogger(), SystemMonitorLogConfig(), SystemMonitorTree());
}

}  // namespace orvex
