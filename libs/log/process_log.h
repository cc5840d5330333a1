// The process-wide logger of the installer: its configuration at start-up (JSON lines to the
// rotating log file log/<program>.log of the agent's tree, then to standard output), the
// run's start time and UUID, and the trace records of timed operations.
// ConfigureAgentLog runs once on the main thread before any other thread exists; LogMessage,
// TimeTrack and the accessors are safe from any thread afterwards.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/log/logger.h"
#include "libs/tree/agent_tree.h"

namespace orvex {

/// The first process argument, or "orvexagent-setup" when the argument vector is empty.
std::string_view ProgramPath(int argc, char** argv);

/// The log file's name: the last element of `program_path` (trailing slashes ignored, an
/// empty path gives ".") and ".log".
std::string LogFileName(std::string_view program_path);

/// Configures the process-wide logger to write into the tree's log directory: start time,
/// UUID, directory (prepared as a directory of the tree), formatter, output, threshold.
Status ConfigureAgentLog(const AgentTree& tree, std::string_view program_path);

/// Trace record "<message>" (below the threshold, so normally written nowhere).
void LogMessage(std::string_view message);

/// Trace record "<name> took <elapsed>".
void TimeTrack(WallTime start, std::string_view name);

/// Times an operation on every way out of it: trace record "<name> starting" when made,
/// TimeTrack's "<name> took <elapsed>" when it goes. `name` must outlive it.
class TrackedOperation {
 public:
  explicit TrackedOperation(std::string_view name);
  ~TrackedOperation();
  TrackedOperation(const TrackedOperation&) = delete;
  TrackedOperation& operator=(const TrackedOperation&) = delete;

 private:
  std::string_view name_;
  WallTime start_;
};

/// The process-wide logger, its start time and UUID (fixed by ConfigureAgentLog).
Logger& AgentLogger();
WallTime ExecutionStart();
const std::string& ExecutionUUID();

/// The start time and the UUID as JSON strings, encoded once since every record repeats them.
std::string ExecutionStartJson();
std::string ExecutionUuidJson();

}  // namespace orvex
