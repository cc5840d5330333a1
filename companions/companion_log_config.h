// What distinguishes the three companion modules' loggers: directory, file, rotation limits
// and the time layout of their records. Everything else is the agent log's machinery
// (Logger, JsonFormatter, RotatingWriter), used with these parameters.
// Plain data and start-up functions: main thread, at start-up.
#pragma once

#include <memory>
#include <string>

#include "libs/base/error.h"
#include "libs/log/json_formatter.h"
#include "libs/log/logger.h"
#include "libs/tree/agent_tree.h"

namespace orvex {

struct CompanionLogConfig {
  std::string directory;  // created at start-up
  std::string file_name;  // inside `directory`
  int64_t max_size;
  int max_backups;
  TimeLayout time_layout;
  bool utc;  // wrap the formatter in a UTCFormatter
};

/// Korvane-Agent's and nsclient's directories are in the agent's tree (below etc/).
CompanionLogConfig KorvaneAgentLogConfig(const AgentTree& tree);
CompanionLogConfig NsclientLogConfig(const AgentTree& tree);
CompanionLogConfig SystemMonitorLogConfig();
/// The system monitor's directory (/Applications/orvexagent), outside the agent's tree but
/// vetted like a tree of root's.
AgentTree SystemMonitorTree();

/// Creates the directory (vetted as the tree's when it is inside `tree`) and configures
/// `logger` after `config`; the log file itself is opened only by the first record. Fails
/// when the directory cannot be created.
Status ConfigureCompanionLogger(Logger& logger, const CompanionLogConfig& config, const AgentTree& tree);

/// The modules' own loggers (configured by the init functions of companion_logs.h).
Logger& KorvaneAgentLogger();
Logger& NsclientLogger();
Logger& SystemMonitorLogger();

}  // namespace orvex
