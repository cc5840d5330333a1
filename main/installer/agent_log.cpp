/*
 * Sets up the agent log before error reporting, whose "LOCAL" branch already writes a record, and
 * then turns each Log call into a record with the agent's fields.
 */
#include "main/installer/agent_log.h"

#include "environments/settings.h"
#include "libs/base/json_writer.h"
#include "libs/report/error_report.h"
#include "libs/tree/agent_tree.h"

namespace orvex {
namespace {

// Encoded once, on the first call; C++ makes the initialisation of a local static thread-safe, as
// Log's callers need.
const std::string& AgentVersionJson() {
  static const std::string json = JsonString(settings::kAgentShortSha);
  return json;
}

}  // namespace

void StartErrorReporting(std::string_view environment, void (*init_sentry)()) {
  if (environment == "LOCAL") {
    AgentLogger().Write(Level::kInfo, "Sentry disabled");
    return;
  }
  init_sentry();
}

Status InitAgentLog(std::string_view program_path) {
  // A failed log set-up returns here, so error reporting is not started.
  if (auto configured = ConfigureAgentLog(AgentTree::Real(), program_path); !configured) return configured;
  StartErrorReporting(settings::kEnvironment, &InitSentry);
  return {};
}

void Log(uint32_t level, std::string_view message, std::string_view module, AgentState state) {
  Fields fields{
      {"agent_module", JsonString(module)},    {"agent_state", StateToJson(state)},
      {"agent_version", AgentVersionJson()},   {"execution_start", ExecutionStartJson()},
      {"execution_uuid", ExecutionUuidJson()},
  };
  switch (level) {
    case 0:
      AgentLogger().Write(Level::kError, message, std::move(fields));
      // Thrown only after the write, so the record precedes any unwinding.
      throw SafetyPanic(message);
    case 2:
    case 3:
    case 4:
      AgentLogger().Write(static_cast<Level>(level), message, std::move(fields));
      return;
    default:
      return;
  }
}

}  // namespace orvex
