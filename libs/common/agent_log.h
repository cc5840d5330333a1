// The agent log: the process-wide logger of the installer and the operations through which
// everything is recorded. Records are JSON lines written to the rotating log file
// /opt/orvexagent/log/<program>.log and then to standard output.
// initAgentLog runs once on the main thread before any other thread exists; Log, LogMessage
// and TimeTrack are safe from any thread afterwards.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libs/common/agent_state.h"
#include "libs/common/clock.h"
#include "libs/common/error.h"
#include "libs/common/logger.h"

namespace orvex {

/// The one exception type of the program: raised by Log at the panic level, caught only by
/// the driver's exit routine, which recognises it by the first 20 characters of what().
class SafetyPanic : public std::runtime_error {
 public:
  explicit SafetyPanic(std::string_view message)
      : std::runtime_error("Safety panic Bravon:" + std::string(message)) {}
};

/// Start-up of the agent log (and, at its end, of the error-report hook). `program_path` is
/// the first process argument (see ProgramPath). A returned error (random source, log
/// directory) must end the process with status 2 after its text was written to standard
/// error; a failed error-report client ends the process itself (status 1).
Status initAgentLog(std::string_view program_path);

/// The first process argument, or "orvexagent-setup" when the argument vector is empty.
std::string_view ProgramPath(int argc, char** argv);

/// The log file's name: the last element of `program_path` (trailing slashes ignored, an
/// empty path gives ".") and ".log".
std::string LogFileName(std::string_view program_path);

/// initAgentLog up to, not including, the error reporting, with the log directory given
/// (tests use a temporary one): start time, UUID, directory, formatter, output, threshold.
Status ConfigureAgentLog(std::string_view log_dir, std::string_view program_path);

/// The last step of initAgentLog: the info record "Sentry disabled" when `environment` is
/// exactly "LOCAL", else `init_sentry()`.
void StartErrorReporting(std::string_view environment, void (*init_sentry)());

/// Writes one record with the five agent fields; at level 0 writes it at the error level
/// and then throws SafetyPanic. Levels 1, 5, 6 and above write nothing.
void Log(uint32_t level, std::string_view message, std::string_view module, AgentState state);

/// Trace record "<message>" (below the threshold, so normally written nowhere).
void LogMessage(std::string_view message);

/// Trace record "<name> took <elapsed>".
void TimeTrack(WallTime start, std::string_view name);

/// The process-wide logger, its start time and UUID (fixed by initAgentLog).
Logger& AgentLogger();
WallTime ExecutionStart();
const std::string& ExecutionUUID();

}  // namespace orvex
