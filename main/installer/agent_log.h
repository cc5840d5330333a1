// The agent log: the installer's records with the five agent fields, the one exception type
// of the program, and the start-up of the log and then of the error reporting.
// InitAgentLog runs once on the main thread before any other thread exists; Log is safe from
// any thread afterwards.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/log/process_log.h"
#include "libs/state/agent_state.h"

namespace orvex {

/// The one exception type of the program: raised by Log at the panic level, caught only by
/// the driver's exit routine, which recognises it by its type and logs nothing more.
class SafetyPanic : public std::runtime_error {
 public:
  explicit SafetyPanic(std::string_view message)
      : std::runtime_error("Safety panic Bravon:" + std::string(message)) {}
};

/// Start-up of the agent log in the installed agent's tree (and, at its end, of the
/// error-report hook). `program_path` is the first process argument (see ProgramPath). A returned error
/// (random source, log directory) must end the process with status 2 after its text was written to standard
/// error; a failed error-report client ends the process itself (status 1).
Status InitAgentLog(std::string_view program_path);

/// The last step of InitAgentLog: the info record "Sentry disabled" when `environment` is
/// exactly "LOCAL", else `init_sentry()`.
void StartErrorReporting(std::string_view environment, void (*init_sentry)());

/// Writes one record with the five agent fields; at level 0 writes it at the error level
/// and then throws SafetyPanic. Levels 1, 5, 6 and above write nothing.
void Log(uint32_t level, std::string_view message, std::string_view module, AgentState state);

}  // namespace orvex
